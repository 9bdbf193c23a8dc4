#!/usr/bin/env python3
"""Process tests of the desktop services: clipboard both ways under a private Xvfb (checked
with xclip), also past another application that owns it and never answers; file uploads into
the transfers folder, remote commands with their programs hidden.
Usage: services_process_test.py CASE SERVER CLIENT"""

import hashlib
import os
import re
import select
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import (SKIP, RssSampler, Server, check, missing_tools, rss_kb, run,  # noqa: E402
                    wait_for)

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
SILENT_OWNER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "silent_clipboard_owner.py")
FOLDER = "Brivane Transfers"
# Seconds the client waits for connecting and for each answer.
ANSWER_WAIT = 20


class ServicesServer(Server):
    """velqor-server with a small test pattern; `transfers` is where its uploads land."""

    def __init__(self, work, binary, client):
        super().__init__(work, binary, client)
        self.transfers = os.path.join(work.home, "Downloads", FOLDER)

    def start(self, wrapper=()):
        return super().start("--test-pattern", "--width", "320", "--height", "240",
                             wrapper=wrapper)

    def client_run(self, *args, answer_wait=ANSWER_WAIT):
        return super().client_run(*args, timeout=120, answer_wait=answer_wait, key=True)

    def client_ok(self, *args, timeout=120):
        return super().client_ok(*args, timeout=timeout, answer_wait=ANSWER_WAIT)


# ---- clipboard ------------------------------------------------------------------------------

def xclip_out(env, target=None):
    args = ["xclip", "-selection", "clipboard", "-o"]
    if target:
        args += ["-t", target]
    r = subprocess.run(args, env=env, capture_output=True, timeout=20)
    return r.stdout if r.returncode == 0 else None


def xclip_serve(env, path, target=None):
    """xclip in the foreground owning the clipboard with the file's bytes, until killed."""
    args = ["xclip", "-quiet", "-selection", "clipboard", "-i"]
    if target:
        args += ["-t", target]
    proc = subprocess.Popen(args + [path], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    # Until xclip owns it, the clipboard may still answer with an earlier owner's data.
    with open(path, "rb") as f:
        data = f.read()
    wait_for("xclip to own the clipboard", lambda: xclip_out(env, target) == data, limit=20)
    return proc


def make_png(work, name, size="24x12", colour="red"):
    path = work.path(name)
    r = subprocess.run(["convert", "-size", size, "xc:" + colour, path], capture_output=True,
                       timeout=30)
    check(r.returncode == 0, "convert failed: %r" % r.stderr)
    return path


def png_bytes(width, height, idat, colour_type=2):
    """A PNG of 8-bit RGB (or `colour_type`) with `idat` as its one data chunk."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    return (PNG_MAGIC + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
            + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def zero_png(width, height):
    """A black picture: all rows zero, compressed row by row (16000x16000 is about 730 KB)."""
    packer = zlib.compressobj(9)
    row = bytes(1 + width * 3)
    idat = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    return png_bytes(width, height, idat)


def with_desktop(work, server_binary, client_binary, body):
    if missing_tools("Xvfb", "xclip"):
        print("Xvfb and xclip are needed")
        return SKIP
    work.start_xvfb("640x480")
    body(ServicesServer(work, server_binary, client_binary).start(), work)
    return None


def case_clipboard(work, server_binary, client_binary):
    def body(server, work):
        env = server.env
        text = "Grüße — 東京 ✓"
        server.client_ok("clipboard-text", text)
        server.wait_for_line("CLIPBOARD_TEXT %dB" % len(text.encode()))
        # The client has gone; the server still serves what it placed.
        wait_for("the pushed text in xclip", lambda: xclip_out(env) == text.encode(), limit=20)
        # U+0000 is a character like any other: the bytes after it are served too.
        server.client_ok("send", "--type", "clipboardText", "--payload", b"a\0b".hex(),
                         "--wait", "0.5")
        server.wait_for_line("CLIPBOARD_TEXT 3B")
        wait_for("the text with U+0000 in xclip", lambda: xclip_out(env) == b"a\0b", limit=20)

        png = make_png(work, "red.png")
        server.client_ok("clipboard-image", png)
        server.wait_for_line("CLIPBOARD_IMAGE %dB" % os.path.getsize(png))
        wait_for("image/png among the offered targets",
                 lambda: b"image/png" in (xclip_out(env, "TARGETS") or b"").split(), limit=20)
        data = xclip_out(env, "image/png")
        check(data and data.startswith(PNG_MAGIC), "xclip -t image/png gave no PNG")
        check(xclip_out(env) in (None, b""), "an image push left text on the clipboard")

        # What the server placed comes back through a request, too.
        out = work.path("got.png")
        result = server.client_ok("clipboard-get", out)
        check("clipboard image" in result, result)
        with open(out, "rb") as f:
            check(f.read().startswith(PNG_MAGIC), "clipboard-get of the pushed image is no PNG")

        # Text placed by another application; the answer is the text.
        text_file = work.path("text.txt")
        with open(text_file, "w") as f:
            f.write("from xclip ✓")
        owner = xclip_serve(env, text_file)
        try:
            out = work.path("got.txt")
            result = server.client_ok("clipboard-get", out)
            check("clipboard text" in result, result)
            with open(out, "rb") as f:
                check(f.read() == "from xclip ✓".encode(), "clipboard-get text differs")
        finally:
            owner.kill()
            owner.wait()
        # ... and all of it when it holds a U+0000.
        with open(text_file, "wb") as f:
            f.write(b"x\0y \xe2\x9c\x93")
        owner = xclip_serve(env, text_file)
        try:
            out = work.path("got-nul.txt")
            server.client_ok("clipboard-get", out)
            with open(out, "rb") as f:
                got = f.read()
            check(got == b"x\0y \xe2\x9c\x93", "clipboard-get of a text with U+0000: %r" % got)
        finally:
            owner.kill()
            owner.wait()

        # A PNG placed by another application comes back byte for byte.
        blue = make_png(work, "blue.png", "7x5", "blue")
        owner = xclip_serve(env, blue, "image/png")
        try:
            out = work.path("got-blue.png")
            result = server.client_ok("clipboard-get", out)
            check("clipboard image" in result, result)
            with open(out, "rb") as f, open(blue, "rb") as src:
                check(f.read() == src.read(), "clipboard-get PNG differs from xclip's")
        finally:
            owner.kill()
            owner.wait()
    return with_desktop(work, server_binary, client_binary, body)


def case_clipboard_refusals(work, server_binary, client_binary):
    def body(server, work):
        env = server.env
        # Nothing owns the clipboard yet.
        rc, out = server.client_run("clipboard-get", work.path("none"), answer_wait=3)
        check(rc != 0, "clipboard-get of an empty clipboard got an answer:\n" + out)
        server.wait_for_line("clipboardRequest empty/unsupported")

        server.client_ok("clipboard-text", "keep me")
        wait_for("the pushed text", lambda: xclip_out(env) == b"keep me", limit=20)
        server.client_ok("send", "--type", "clipboardText", "--wait", "0.5")
        server.wait_for_line("clipboardText oversized/empty 0B \u2014 drop")
        server.client_ok("send", "--type", "clipboardText", "--payload", "c328", "--wait", "0.5")
        server.wait_for_line("clipboardText not UTF-8 \u2014 drop")
        server.client_ok("send", "--type", "clipboardImage", "--payload", "00" * 64,
                         "--wait", "0.5")
        server.wait_for_line("CLIPBOARD_IMAGE 64B")
        server.wait_for_line("clipboardImage decode 실패")
        # A small picture's header reaches the decoder, which refuses a colour type
        # PNG does not have.
        broken = png_bytes(2, 2, b"not zlib", colour_type=9)
        server.client_ok("send", "--type", "clipboardImage", "--payload", broken.hex(),
                         "--wait", "0.5")
        server.wait_for_line("CLIPBOARD_IMAGE %dB" % len(broken))
        server.wait_for_line("clipboardImage decode 실패", count=2)
        server.client_ok("send", "--type", "clipboardImage", "--wait", "0.5")
        server.wait_for_line("clipboardImage oversized/empty 0B \u2014 drop")
        # One more request through the same main thread: every refusal was handled by now.
        out = work.path("after.txt")
        server.client_ok("clipboard-get", out)
        with open(out, "rb") as f:
            check(f.read() == b"keep me", "a refused push changed the clipboard")
        check(xclip_out(env) == b"keep me", "a refused push changed the clipboard")

        # 2 MiB of text elsewhere: too large, no answer, no image instead.
        big = work.path("big.txt")
        with open(big, "w") as f:
            f.write("t" * (2 * 1024 * 1024))
        owner = xclip_serve(env, big)
        try:
            rc, out = server.client_run("clipboard-get", work.path("big-out"),
                                        answer_wait=5)
            check(rc != 0, "a 2 MiB clipboard text was answered:\n" + out)
            server.wait_for_line("clipboardRequest text too large 2097152B")
        finally:
            owner.kill()
            owner.wait()
    return with_desktop(work, server_binary, client_binary, body)


def read_line(proc, what, limit=20):
    """The next line `proc` prints; fails after `limit` seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], limit)
    check(ready, "timed out waiting until " + what)
    return proc.stdout.readline().decode().strip()


def case_clipboard_silent_owner(work, server_binary, client_binary):
    def body(server, work):
        owner = work.spawn([sys.executable, SILENT_OWNER], stdout=subprocess.PIPE)
        check(read_line(owner, "the silent owner holds the clipboard") == "owner",
              "the silent owner did not take the clipboard")
        # The request gets no answer; the read is given up with one line.
        rc, out = server.client_run("clipboard-get", work.path("none"), answer_wait=5)
        check(rc != 0, "a request to a silent owner was answered:\n" + out)
        server.wait_for_line("clipboard owner did not answer in 2 s")
        # A push still lands, well within GTK's own 30 s for one answer, and the
        # next request is answered with it.
        server.client_ok("clipboard-text", "after the silence")
        check(read_line(owner, "the push takes the clipboard", limit=10) == "lost",
              "the silent owner kept the clipboard")
        check(xclip_out(server.env) == b"after the silence", "the push is not on the clipboard")
        out = work.path("after.txt")
        server.client_ok("clipboard-get", out)
        with open(out, "rb") as f:
            check(f.read() == b"after the silence", "the request after the push")
        lines = [m for m in server.messages() if m.startswith(("clipboard owner", "clipboardReq"))]
        check(len(lines) == 1, "one line for the silent owner, got %r" % lines)
    return with_desktop(work, server_binary, client_binary, body)


def case_clipboard_bomb(work, server_binary, client_binary):
    def body(server, work):
        env = server.env
        bomb = work.path("bomb.png")
        with open(bomb, "wb") as f:
            f.write(zero_png(16000, 16000))  # 1 GB of pixels once decoded
        text_file = work.path("old.txt")
        with open(text_file, "w") as f:
            f.write("old content")
        owner = xclip_serve(env, text_file)
        try:
            server.client_ok("ping")  # the session's own memory before the baseline
            before = rss_kb(server.proc.pid)
            sampler = RssSampler(server.proc.pid)
            sampler.start()
            for _ in range(3):
                server.client_ok("clipboard-image", bomb)
            refusal = ("clipboardImage png 16000x16000 over the decode limit (16384 a side, "
                       "268435456B of pixels) \u2014 drop")
            server.wait_for_line(refusal, count=3)
            sampler.stop()
            peak = max(kb for _, kb in sampler.samples)
            print("RSS %d kB before three bombs, peak %d kB (+%d kB)"
                  % (before, peak, peak - before))
            if not os.environ.get("VELQOR_SANITIZER"):
                check(peak - before < 50 * 1024, "RSS grew by %d kB under the bombs"
                      % (peak - before))
            check(not any(m.startswith("CLIPBOARD_IMAGE ") for m in server.messages()),
                  "a bomb went on to decoding")
            # A format the header reader does not know goes on to the decoder, whose
            # loader stops at the size: an SVG that would be 40 GB of pixels.
            svg = work.path("bomb.svg")
            with open(svg, "w") as f:
                f.write("<svg xmlns='http://www.w3.org/2000/svg' width='99999' height='99999'>"
                        "<rect width='99999' height='99999'/></svg>")
            sampler = RssSampler(server.proc.pid)
            sampler.start()
            server.client_ok("clipboard-image", svg)
            server.wait_for_line("clipboardImage 99999x99999 over the decode limit while "
                                 "decoding \u2014 drop")
            server.wait_for_line("clipboardImage decode 실패")
            sampler.stop()
            peak = max([peak] + [kb for _, kb in sampler.samples])
            print("RSS peak with the SVG %d kB (+%d kB)" % (peak, peak - before))
            if not os.environ.get("VELQOR_SANITIZER"):
                check(peak - before < 50 * 1024, "RSS grew by %d kB under the SVG"
                      % (peak - before))
            check(xclip_out(env) == b"old content", "a refused image changed the clipboard")
        finally:
            owner.kill()
            owner.wait()
        # A normal picture still goes through.
        small = zero_png(40, 30)
        path = work.path("small.png")
        with open(path, "wb") as f:
            f.write(small)
        server.client_ok("clipboard-image", path)
        server.wait_for_line("CLIPBOARD_IMAGE %dB" % len(small))
        wait_for("the small image on the clipboard",
                 lambda: (xclip_out(env, "image/png") or b"").startswith(PNG_MAGIC), limit=20)
    return with_desktop(work, server_binary, client_binary, body)


# ---- files ----------------------------------------------------------------------------------

def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def case_files(work, server_binary, client_binary):
    server = ServicesServer(work, server_binary, client_binary).start()
    src = work.path("photo.jpg")
    with open(src, "wb") as f:
        f.write(os.urandom(5000))
    family = "\U0001F468\u200D\U0001F469\u200D\U0001F467"
    accented = "a\u030A\u0323"
    graphemes = "x" * 176 + (family + accented) * 3  # 182 characters, 245 bytes
    cases = [  # (name sent, name saved)
        ("photo.jpg", "photo.jpg"),
        ("photo.jpg", "photo 1.jpg"),
        ("photo.jpg", "photo 2.jpg"),
        ("archive.tar.gz", "archive.tar.gz"),
        ("archive.tar.gz", "archive.tar 1.gz"),
        ("README", "README"),
        ("README", "README 1"),
        ("../../notes.txt", "notes.txt"),
        ("a:b?c.txt", "a_b_c.txt"),
        ("/", "_"),
        ("   ", "Brivane-file"),
        ("n" * 200, "n" * 180),
        ("é" * 100, "é" * 100),
        (graphemes, "x" * 176 + (family + accented) * 2),
    ]
    for sent, _ in cases:
        server.client_ok("send-file", src, "--name", sent)
    server.wait_for_line("FILE_TRANSFER saved ", count=len(cases))
    digest = sha256(src)
    for _, saved in cases:
        path = os.path.join(server.transfers, saved)
        check(os.path.isfile(path), "missing %r; folder has %r\n%s"
              % (saved, sorted(os.listdir(server.transfers)), server.log()))
        check(sha256(path) == digest, "%r differs from the upload" % saved)
        check(("FILE_TRANSFER saved %s 5000B" % path) in server.messages(),
              "no saved line for %r" % saved)
    check(len(os.listdir(server.transfers)) == len(cases), "unexpected extra entries")

    # Empty file; and a payload with extra bytes after the data.
    empty = work.path("empty.txt")
    open(empty, "wb").close()
    server.client_ok("send-file", empty)
    name = b"extra.bin"
    payload = len(name).to_bytes(2, "big") + (3).to_bytes(4, "big") + name + b"abc" + b"Z" * 10
    server.client_ok("send", "--type", "fileTransfer", "--payload", payload.hex(),
                     "--wait", "0.5")
    server.wait_for_line("FILE_TRANSFER saved " + os.path.join(server.transfers, "empty.txt")
                         + " 0B")
    server.wait_for_line("FILE_TRANSFER saved " + os.path.join(server.transfers, "extra.bin")
                         + " 3B")
    with open(os.path.join(server.transfers, "extra.bin"), "rb") as f:
        check(f.read() == b"abc", "extra bytes were written")

    # Refusals: inconsistent lengths log; a name that is not UTF-8 vanishes.
    server.client_ok("send", "--type", "fileTransfer", "--payload", "0000000000050102030405",
                     "--wait", "0.5")
    server.wait_for_line("fileTransfer invalid nameLen=0 dataLen=5 p=11")
    bad = (2).to_bytes(2, "big") + (1).to_bytes(4, "big") + b"\xc3\x28" + b"x"
    before = sorted(os.listdir(server.transfers))
    server.client_ok("send", "--type", "fileTransfer", "--payload", bad.hex(),
                     "--wait", "0.5")
    # A later upload is written after the bad one was dropped.
    server.client_ok("send-file", empty, "--name", "marker")
    server.wait_for_line("FILE_TRANSFER saved " + os.path.join(server.transfers, "marker"))
    check(sorted(os.listdir(server.transfers)) == sorted(before + ["marker"]),
          "a name that is not UTF-8 was written")
    # The log gets a name's bytes as they came, and messages() reads a byte that
    # is not UTF-8 as U+FFFD; escaped, the name's first byte would show as "c3".
    # The workspace's random folder, in every FILE_TRANSFER line, may hold "c3"
    # itself: the search leaves it out.
    logged = [m.replace(work.dir, "") for m in server.messages()]
    check(not any("\ufffd" in m or ("c3" in m.lower() and "FILE_TRANSFER" in m)
                  for m in logged), "the bad name was logged")


def case_files_controls(work, server_binary, client_binary):
    """Control characters in a name become "_" on disk and never split, forge or colour a
    log line; "." and ".." get the name an empty one gets."""
    server = ServicesServer(work, server_binary, client_binary).start()
    src = work.path("data.bin")
    with open(src, "wb") as f:
        f.write(os.urandom(100))
    # No slash in it: only the part after the last one would be kept, line feed and all.
    forged = "FILE_TRANSFER saved fake.txt 9B"
    cases = [  # (name sent, name saved)
        ("evil\n" + forged + "\x1b[31m\x07.txt", "evil_" + forged + "_[31m_.txt"),
        ("tab\tcr\rdel\x7f.txt", "tab_cr_del_.txt"),
        ("csi\u009b[31m nel\u0085.txt", "csi_[31m nel_.txt"),
        (".", "Brivane-file"),
        ("..", "Brivane-file 1"),
    ]
    for count, (sent, _) in enumerate(cases, 1):
        server.client_ok("send-file", src, "--name", sent)
        # One at a time, so the numbered name goes to the second dot name.
        server.wait_for_line("FILE_TRANSFER saved ", count=count)
    digest = sha256(src)
    for _, saved in cases:
        path = os.path.join(server.transfers, saved)
        check(os.path.isfile(path), "missing %r; folder has %r"
              % (saved, sorted(os.listdir(server.transfers))))
        check(sha256(path) == digest, "%r differs from the upload" % saved)
    check(len(os.listdir(server.transfers)) == len(cases), "unexpected extra entries: %r"
          % sorted(os.listdir(server.transfers)))

    # The raw log, split at line feeds only (str.splitlines would also split at U+0085).
    with open(server.log_path, "rb") as f:
        raw = f.read()
    for control in (b"\x1b", b"\x07", b"\r", "\u009b".encode(), "\u0085".encode()):
        check(control not in raw, "%r in the log:\n%r" % (control, raw))
    lines = [re.sub(rb"^\[[0-9T:\-]+Z\] ", b"", line) for line in raw.split(b"\n")]
    check(not any(line.startswith(forged.encode()) for line in lines),
          "a forged line in the log:\n%r" % raw)
    for _, saved in cases:
        line = "FILE_TRANSFER saved %s 100B" % os.path.join(server.transfers, saved)
        check(line.encode() in lines, "no line %r in the log:\n%r" % (line, raw))


def case_files_concurrent(work, server_binary, client_binary):
    server = ServicesServer(work, server_binary, client_binary).start()
    src = work.path("same.bin")
    with open(src, "wb") as f:
        f.write(os.urandom(3 * 1024 * 1024))
    server.client_ok("send-file", src, "--repeat", "10")
    expected = sorted(["same.bin"] + ["same %d.bin" % i for i in range(1, 10)])
    # A name appears once its data is written and synced.
    wait_for("ten saved uploads", lambda: sorted(os.listdir(server.transfers)) == expected,
             limit=120)
    # "same 1.bin" to "same 9.bin" are one kind of line to the log's throttle: more
    # than 5 in a second come as a summary, which the next line once that second is
    # over (a ping's) brings out.
    time.sleep(2.2)
    server.client_ok("ping")
    saved = sum(1 if m.startswith("FILE_TRANSFER saved ") else int(m.split()[1])
                for m in server.messages()
                if m.startswith("FILE_TRANSFER saved ")
                or re.match(r"\(repeated \d+ more times in the last second\) FILE_TRANSFER "
                            r"saved ", m))
    check(saved == 10, "%d uploads logged as saved:\n%s" % (saved, server.log()))
    names = sorted(os.listdir(server.transfers))
    check(names == expected, "names %r" % names)
    digest = sha256(src)
    for n in names:
        check(sha256(os.path.join(server.transfers, n)) == digest, "%r is incomplete" % n)


def case_files_large(work, server_binary, client_binary):
    server = ServicesServer(work, server_binary, client_binary).start()
    # The usual round trip first, on the same kind of session.
    rc, out = server.client_run("ping")
    check(rc == 0, out)
    src = work.path("big.bin")
    with open(src, "wb") as f:
        f.write(os.urandom(16 * 1024 * 1024))
    out = server.client_ok("send-file", src, "--ping", timeout=180)
    m = re.search(r"round trip (\d+)ms", out)
    check(m, out)
    # Generous for a loaded machine; a write on the session queue would add the whole
    # 16 MiB write and sync to it.
    check(int(m.group(1)) < 3000, "PONG took %sms behind the upload" % m.group(1))
    path = os.path.join(server.transfers, "big.bin")
    server.wait_for_line("FILE_TRANSFER saved %s 16777216B" % path, timeout=120)
    check(sha256(path) == sha256(src), "the 16 MiB upload differs")


def case_files_folder(work, server_binary, client_binary):
    server = ServicesServer(work, server_binary, client_binary).start()
    downloads = os.path.join(work.home, "Downloads")
    os.makedirs(downloads)
    with open(os.path.join(downloads, FOLDER), "w") as f:
        f.write("in the way")
    src = work.path("a.txt")
    with open(src, "w") as f:
        f.write("data")
    server.client_ok("send-file", src)
    server.wait_for_line("FILE_TRANSFER failed ")
    check(os.listdir(downloads) == [FOLDER], "something was written: %r"
          % os.listdir(downloads))
    with open(os.path.join(downloads, FOLDER)) as f:
        check(f.read() == "in the way", "the file in the way was changed")

    # The user-dirs file moves the Downloads folder.
    os.makedirs(os.path.join(work.home, ".config"))
    with open(os.path.join(work.home, ".config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Incoming"\n')
    server.client_ok("send-file", src)
    path = os.path.join(work.home, "Incoming", FOLDER, "a.txt")
    server.wait_for_line("FILE_TRANSFER saved %s 4B" % path)


# ---- remote commands ------------------------------------------------------------------------

# In a private mount namespace: /usr/bin becomes an empty tmpfs, with only openssl (which the
# server needs for its TLS identity) bound back in. The commands' programs are then missing,
# so nothing can lock or suspend the test machine.
HIDE_PROGRAMS = r'''
set -e
keep=$(mktemp -d)
mount --bind /usr/bin "$keep"
mount -t tmpfs tmpfs /usr/bin
: > /usr/bin/openssl
"$keep/mount" --bind "$keep/openssl" /usr/bin/openssl
exec "$@"
'''


def case_remote(work, server_binary, client_binary):
    if os.geteuid() != 0 or missing_tools("unshare"):
        print("needs root and unshare for a private mount namespace")
        return SKIP
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        print("no mount namespace: %r" % probe.stderr)
        return SKIP
    server = ServicesServer(work, server_binary, client_binary).start(
        ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", HIDE_PROGRAMS, "sh"])
    server.client_ok("remote", "lock")
    server.wait_for_line('runProcess failed /usr/bin/loginctl ["lock-session"]: '
                         "No such file or directory")
    server.client_ok("remote", "sleep")
    server.wait_for_line('runProcess failed /usr/bin/systemctl ["suspend"]: '
                         "No such file or directory")
    server.client_ok("remote", "screensaver")
    server.wait_for_line('runProcess failed /usr/bin/xdg-screensaver ["activate"]: '
                         "No such file or directory")
    messages = server.messages()
    order = [m for m in messages if m.startswith(("remoteCommand", "runProcess"))]
    # Each command's two lines come before the next command's. Within a pair the
    # session writes its line right after handing the launch to the main thread,
    # so a quick failed launch may log first.
    expected = [["remoteCommand lockScreen",
                 'runProcess failed /usr/bin/loginctl ["lock-session"]: '
                 "No such file or directory"],
                ["remoteCommand sleep",
                 'runProcess failed /usr/bin/systemctl ["suspend"]: '
                 "No such file or directory"],
                ["remoteCommand screenSaver",
                 'runProcess failed /usr/bin/xdg-screensaver ["activate"]: '
                 "No such file or directory"]]
    pairs = [sorted(order[i:i + 2]) for i in range(0, len(order), 2)]
    check(pairs == [sorted(pair) for pair in expected], "lines: %r" % order)
    # Unknown codes and an empty payload: nothing at all.
    server.client_ok("send", "--type", "remoteCommand", "--payload", "00",
                     "--type", "remoteCommand", "--payload", "04",
                     "--type", "remoteCommand", "--wait", "0.5")
    server.client_ok("ping")
    after = [m for m in server.messages() if m.startswith(("remoteCommand", "runProcess"))]
    check(after == order, "unknown codes were acted on: %r" % after[len(order):])


CASES = {
    "clipboard": case_clipboard,
    "clipboard-refusals": case_clipboard_refusals,
    "clipboard-silent-owner": case_clipboard_silent_owner,
    "clipboard-bomb": case_clipboard_bomb,
    "files": case_files,
    "files-controls": case_files_controls,
    "files-concurrent": case_files_concurrent,
    "files-large": case_files_large,
    "files-folder": case_files_folder,
    "remote": case_remote,
}


def main(work, case, server_binary, client_binary):
    if CASES[case](work, server_binary, client_binary) == SKIP:
        return SKIP
    print("ok")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        print(__doc__)
        sys.exit(2)
    sys.exit(run(main, *sys.argv[1:]))
