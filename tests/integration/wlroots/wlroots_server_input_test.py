#!/usr/bin/env python3
"""Process tests of the wlroots input and clipboard through velqor-server, in a
private headless sway run as the unprivileged test user, against the
full-screen GTK probe window:
  release    a button and keys held by a client that is killed are released,
             with the session's clean-up lines
  clipboard  a pushed text read by wl-paste with its exact bytes (U+0000 kept)
             and by the window; wl-copy's text read by the client; a pushed
             image read by wl-paste as a PNG of its size
Usage: wlroots_server_input_test.py CASE SERVER CLIENT"""

import json
import os
import signal
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import vqtest  # noqa: E402
from vqtest import Server, check, wait_for  # noqa: E402


def start(work, server_bin, client_bin):
    work.start_sway()
    probe = work.start_wayland_probe()
    server = Server(work, server_bin, client_bin).start("--test-pattern", "--desktop", "wlroots")
    return probe, server


def since(probe, mark, kind):
    return [line.split()[1:] for line in probe.events()[mark:] if line.split()[0] == kind]


def small_png(width, height):
    """A black 8-bit RGB picture."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    rows = zlib.compress(bytes(1 + width * 3) * height)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", rows) + chunk(b"IEND", b""))


def case_release(work, server_bin, client_bin):
    probe, server = start(work, server_bin, client_bin)
    mark = len(probe.events())
    client = subprocess.Popen(
        server.client_command("send", "--wait", "30", "--pointer", "0.5,0.5,1", "--key",
                              "0x04,0,down", "--key", "0x05,1,down"),
        env=work.env, stdout=subprocess.DEVNULL)
    probe.wait_for("b held with Shift", lambda lines: any(
        e[:2] == ["press", "B"] for e in since(probe, mark, "key")))
    client.send_signal(signal.SIGKILL)
    client.wait()

    def released(lines):
        keys = [e[1] for e in since(probe, mark, "key") if e[0] == "release"]
        buttons = [e for e in since(probe, mark, "button") if e[0] == "release"]
        return buttons and "Shift_L" in keys and {"a", "b"} <= {k.lower() for k in keys}
    probe.wait_for("the releases", released)
    log = server.log()
    check("releasing stuck buttons 0x1" in log, "no stuck buttons line:\n" + log)
    check("releasing 2 stuck keys" in log, "no stuck keys line:\n" + log)
    print("held button and keys released after the client was killed: ok")


def case_clipboard(work, server_bin, client_bin):
    probe, server = start(work, server_bin, client_bin)

    def wl_paste(*args):
        r = subprocess.run(work.as_user(["wl-paste", "--no-newline", *args]), env=work.env,
                           capture_output=True, timeout=20)
        return r.stdout

    exact = "x\0y \u2713"
    # A clipboard text message with U+0000 (no command-line argument carries one).
    server.client_ok("send", "--wait", "0.3", "--type", "0x24", "--payload",
                     exact.encode().hex())
    # The push reaches the compositor after the client is done: read until it shows.
    wait_for("wl-paste to read the pushed text", lambda: wl_paste(
        "--type", "text/plain;charset=utf-8") == exact.encode(), limit=20)
    # The window reads it too (Wayland gives the clipboard to the focused window).
    server.client_ok("send", "--wait", "0.3", "--click", "0.5,0.5", "--key", "0x29,0")
    pushed = "pushed \u2713"
    server.client_ok("clipboard-text", pushed)

    def window_reads():
        mark = len(probe.events())
        probe.send("read")
        probe.wait_for("the window's read", lambda lines: any(
            line.startswith("clipboard ") for line in lines[mark:]))
        return [line for line in probe.events()[mark:] if line.startswith("clipboard ")][0]
    wait_for("the window to read the pushed text",
             lambda: window_reads() == "clipboard " + json.dumps(pushed), limit=20)

    copied = "from wl-copy \u2713"
    work.spawn(["wl-copy", "--foreground", copied])
    out = work.path("clip.txt")

    def read_back():
        server.client_ok("clipboard-get", out)
        with open(out, "rb") as f:
            return f.read()
    wait_for("wl-copy's text through the server", lambda: read_back() == copied.encode(),
             limit=20)

    png = work.path("pushed.png")
    with open(png, "wb") as f:
        f.write(small_png(24, 12))
    server.client_ok("clipboard-image", png)
    data = wait_for("wl-paste to read the pushed image", lambda: (lambda d: d if d.startswith(
        b"\x89PNG\r\n\x1a\n") else None)(wl_paste("--type", "image/png")), limit=20)
    check(struct.unpack(">II", data[16:24]) == (24, 12), "the image came back as %s" % (
        struct.unpack(">II", data[16:24]),))
    check(server.stop() == 0, "the server did not end cleanly")
    print("clipboard both ways through the server, U+0000 kept, an image pushed: ok")


CASES = {"release": case_release, "clipboard": case_clipboard}


def main(work, case, server_bin, client_bin):
    CASES[case](work, server_bin, client_bin)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(vqtest.run(main, *sys.argv[1:]))
