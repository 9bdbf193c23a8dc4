"""What the Wayland input and clipboard process tests (GNOME and wlroots, the
adapters alone and through velqor-server) read alike from the probe window and
the clipboard: held keys and a button and their release, a pushed text read by
the window, the clipboard through the client and through wl-paste, and a small
PNG picture to push."""

import json
import os
import signal
import struct
import subprocess
import zlib

from vqtest import check, wait_for

SHIFT, CONTROL = 1, 4  # GDK modifier bits in the probe's key lines
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def small_png(width, height):
    """A black 8-bit RGB picture."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    rows = zlib.compress(bytes(1 + width * 3) * height)
    return (PNG_SIGNATURE +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", rows) + chunk(b"IEND", b""))


def png_size(data):
    check(data.startswith(PNG_SIGNATURE), "no PNG: %r" % data[:16])
    return struct.unpack(">II", data[16:24])


def small_png_file(work, width, height):
    """A small_png in the workspace (the test user's when there is one); its path."""
    path = work.path("pushed.png")
    with open(path, "wb") as f:
        f.write(small_png(width, height))
    if work.user:
        os.chown(path, *work.user)
    return path


def as_png(data):
    """`data` when it is a PNG, else None: for waiting until one comes."""
    return data if data.startswith(PNG_SIGNATURE) else None


def wait_held(probe, mark):
    """Until the window has seen B pressed (b with Shift) since line `mark`."""
    probe.wait_for("b held with Shift", lambda lines: any(
        e[:2] == ["press", "B"] for e in probe.since(mark, "key")))


def wait_released(probe, mark):
    """Until the window has seen a button, Shift, a and b released since line `mark`."""
    def released(lines):
        keys = [e[1] for e in probe.since(mark, "key") if e[0] == "release"]
        buttons = [e for e in probe.since(mark, "button") if e[0] == "release"]
        # Shift is held when a goes up: the window may call it A.
        return buttons and "Shift_L" in keys and {"a", "b"} <= {k.lower() for k in keys}
    probe.wait_for("the releases", released)


def check_release_after_kill(work, probe, server):
    """A client that holds the left button, a and Shift+b is killed: the
    window sees them all released, and the server's log says it released a
    button and two keys."""
    mark = len(probe.events())
    client = subprocess.Popen(
        server.client_command("send", "--wait", "30", "--pointer", "0.5,0.5,1", "--key",
                              "0x04,0,down", "--key", "0x05,1,down"),
        env=work.env, stdout=subprocess.DEVNULL)
    wait_held(probe, mark)
    client.send_signal(signal.SIGKILL)
    client.wait()
    wait_released(probe, mark)
    log = server.log()
    check("releasing stuck buttons 0x1" in log, "no stuck buttons line:\n" + log)
    check("releasing 2 stuck keys" in log, "no stuck keys line:\n" + log)
    print("held button and keys released after the client was killed: ok")


def wait_window_reads(probe, text):
    """Until the window reads `text` from the clipboard: a push reaches the
    compositor after its sender is done, so the window reads until it shows."""
    wait_for("the window to read the pushed text",
             lambda: probe.read_clipboard() == "clipboard " + json.dumps(text), limit=20)


def check_text_pushed_to_window(server, probe):
    """A text the client pushes is read by the window."""
    # Wayland gives the clipboard only to the window with the keyboard focus,
    # which a headless compositor gives with the first key (Escape).
    server.client_ok("send", "--wait", "0.3", "--click", "0.5,0.5", "--key", "0x29,0",
                     timeout=60)
    pushed = "pushed \u2713"
    server.client_ok("clipboard-text", pushed)
    wait_window_reads(probe, pushed)


def clipboard_get(server, path):
    """The clipboard as the client's clipboard-get writes it to `path`."""
    server.client_ok("clipboard-get", path)
    with open(path, "rb") as f:
        return f.read()


def wl_paste(work, *args):
    """wl-paste's output (without the newline it would add), run as the test user."""
    r = subprocess.run(work.as_user(["wl-paste", "--no-newline", *args]), env=work.env,
                       capture_output=True, timeout=20)
    return r.stdout


def wl_paste_png(work):
    """The clipboard's image/png as wl-paste reads it, once it is a PNG."""
    return wait_for("wl-paste to read the pushed image",
                    lambda: as_png(wl_paste(work, "--type", "image/png")), limit=20)
