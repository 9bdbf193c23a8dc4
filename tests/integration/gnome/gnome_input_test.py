#!/usr/bin/env python3
"""Process tests of the GNOME backend's input and clipboard: velqor-server in a
private headless GNOME session, driven by `velqor-client send`, against the
full-screen GTK probe window on Wayland, which prints what reaches it:
  pointer    positions (edges clamped), left, right and middle clicks, a double
             click, scrolling in all four directions (X11's meaning of the signs)
  keys       key codes with modifiers; text in and out of the layout
             ("héllo 한글 👍": keysyms and pastes, in order) and the clipboard
             holding what it held before the paste
  release    a button and keys held by a client that is killed are released
  clipboard  a pushed text read by the window, one with U+0000 read back whole,
             the window's copy read by the client, a pushed image read back as PNG
Usage: gnome_input_test.py CASE SERVER CLIENT"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import vqtest  # noqa: E402
from vqtest import Server, check, wait_for  # noqa: E402
from wayland_input_checks import (CONTROL, as_png, check_release_after_kill,  # noqa: E402
                                  check_text_pushed_to_window, clipboard_get, png_size,
                                  small_png_file)

W, H = 1280, 720
TEXT = "h\u00e9llo \ud55c\uae00 \U0001F44D"


def start(work, server_bin, client_bin):
    work.start_gnome(monitors=("%dx%d" % (W, H),))
    probe = work.start_wayland_probe()
    server = Server(work, server_bin, client_bin).start("--test-pattern", "--desktop", "gnome")
    return probe, server


def send(server, *options, wait=0.3):
    server.client_ok("send", "--wait", str(wait), *options, timeout=60)


def case_pointer(work, server_bin, client_bin):
    probe, server = start(work, server_bin, client_bin)
    # Positions read from clicks: GTK holds a motion back until the window's
    # next frame, which a still headless desktop may not draw for a while.
    for arg, want in (("0.25,0.75", (W // 4, H * 3 // 4)), ("1,1", (W - 1, H - 1)),
                      ("1.05,0.5", (W - 1, H // 2)), ("0,0", (0, 0)), ("0.5,0.5", (W // 2, H // 2))):
        mark = len(probe.events())
        send(server, "--click", arg)
        probe.wait_for("a click at %s for %s" % (want, arg), lambda lines: [
            "release", "1", str(want[0]), str(want[1])] in probe.since(mark, "button"))
        presses = [e for e in probe.since(mark, "button") if e[0] == "press"]
        check(presses[0][2:] == [str(want[0]), str(want[1])], "pressed at %s" % presses)
    for mask, button in (("1", "1"), ("2", "3"), ("4", "2")):
        mark = len(probe.events())
        send(server, "--click", "0.5,0.5," + mask)
        probe.wait_for("button %s released" % button,
                       lambda lines: ["release", button, str(W // 2), str(H // 2)] in
                       probe.since(mark, "button"))
        got = [e[:2] for e in probe.since(mark, "button")]
        check(got[0] == ["press", button], "mask %s gave %s" % (mask, got))
    mark = len(probe.events())
    send(server, "--click", "0.5,0.5", "--click", "0.5,0.5")
    probe.wait_for("a double click", lambda lines: any(
        e[0] == "double" for e in probe.since(mark, "button")))
    # The X11 path's signs: V positive up, H positive left.
    for scroll, direction, count in (("0,-3", "down", 3), ("0,2", "up", 2), ("1,0", "left", 1),
                                     ("-2,0", "right", 2)):
        mark = len(probe.events())
        send(server, "--pointer", "0.5,0.5", "--scroll", scroll)
        probe.wait_for("%d scroll %s" % (count, direction), lambda lines: [
            e[0] for e in probe.since(mark, "scroll") if e[0] != "smooth"] == [direction] * count)
    print("pointer, clicks, double click, scroll: ok")


def case_keys(work, server_bin, client_bin):
    probe, server = start(work, server_bin, client_bin)
    mark = len(probe.events())
    send(server, "--key", "0x06,1")  # c with Shift
    probe.wait_for("a capital C", lambda lines: probe.text() == "C")
    presses = [e for e in probe.since(mark, "key") if e[0] == "press"]
    check(presses[0][1] == "Shift_L", "first press %s" % presses)
    mark = len(probe.events())
    send(server, "--key", "0x04,2")  # Control+a selects the entry's text
    probe.wait_for("Control+a", lambda lines: any(
        e[:2] == ["press", "a"] and int(e[2]) & CONTROL for e in probe.since(mark, "key")))

    # The window offers the clipboard something of its own first: after the
    # pastes, the clipboard holds it again.
    probe.send("copy " + json.dumps("kept"))
    probe.wait_for("the copy", lambda lines: "copied" in lines)
    send(server, "--text", TEXT, wait=1.0)
    probe.wait_for("the text (entry %r)" % probe.text(), lambda lines: probe.text() == TEXT)
    texts = probe.texts(mark)
    check(all(TEXT.startswith(t) for t in texts[1:]),
          "the text arrived out of order: %s" % texts)
    answer = probe.read_clipboard()
    check(answer == "clipboard " + json.dumps("kept"), "after the pastes: " + answer)
    check(TEXT not in server.log(), "the text was logged")
    print("keys with modifiers, text %r, clipboard kept: ok" % TEXT)


def case_release(work, server_bin, client_bin):
    probe, server = start(work, server_bin, client_bin)
    check_release_after_kill(work, probe, server)


def case_clipboard(work, server_bin, client_bin):
    probe, server = start(work, server_bin, client_bin)
    check_text_pushed_to_window(server, probe)

    out = work.path("clip.txt")
    send(server, "--type", "0x24", "--payload", b"x\0y".hex())
    got = clipboard_get(server, out)
    check(got == b"x\0y", "clipboard-get of a text with U+0000: %r" % got)

    probe.send("copy " + json.dumps("from the window \u2713"))
    probe.wait_for("the copy", lambda lines: "copied" in lines)
    wait_for("the window's text through the server",
             lambda: clipboard_get(server, out).decode() == "from the window \u2713", limit=20)

    # An image pushed comes back as a PNG of its size.
    server.client_ok("clipboard-image", small_png_file(work, 24, 12))
    got_png = work.path("got.png")
    data = wait_for("the pushed image back as a PNG",
                    lambda: as_png(clipboard_get(server, got_png)), limit=20)
    check(png_size(data) == (24, 12), "the image came back as %s" % (png_size(data),))
    print("clipboard both ways, an image pushed and read back: ok")


CASES = {"pointer": case_pointer, "keys": case_keys, "release": case_release,
         "clipboard": case_clipboard}


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(vqtest.run_case(CASES, sys.argv[1:]))
