#!/usr/bin/env python3
"""Process tests of the wlroots input and clipboard adapters (virtual pointer,
virtual keyboard with our keymap, data control) in a private headless sway run
as the unprivileged test user, through wlr_input_check, against the full-screen
GTK probe window, which prints what reaches it:
  pointer    positions (edges clamped), left, right and middle clicks, a double
             click, scrolling in all four directions (X11's meaning of the signs)
  keys       key codes with modifiers; "héllo 한글 👍" typed in order; a text
             with more characters outside the layout than one keymap carries
  release    a held button, keys and Shift released when the poster stops
  clipboard  a pushed text read by the window and by wl-paste (U+0000 kept),
             wl-copy's and the window's text read back, a silent owner's read
             abandoned after 2 s with one line (the main thread free meanwhile),
             a pushed image read by wl-paste as a PNG of its size and read back
Usage: wlroots_input_test.py CASE CHECK_PROGRAM"""

import json
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import vqtest  # noqa: E402
from vqtest import CheckProgram, check, wait_for  # noqa: E402
from wayland_input_checks import (CONTROL, SHIFT, png_size, small_png_file,  # noqa: E402
                                  wait_held, wait_released, wait_window_reads, wl_paste,
                                  wl_paste_png)

W, H = 1280, 720
TEXT = "h\u00e9llo \ud55c\uae00 \U0001F44D"
FLAG_SHIFT, FLAG_CONTROL = 0x20000, 0x40000
KEY_A, KEY_B, KEY_C = 0x00, 0x0B, 0x08  # virtual key codes


def start(work, program):
    work.start_sway(outputs=("%dx%d" % (W, H),))
    probe = work.start_wayland_probe()
    return probe, CheckProgram(work, program)


def case_pointer(work, program):
    probe, device = start(work, program)
    check(device.ask("main", "main ") == "main %dx%d" % (W, H), "the main display's size")
    # Positions read from clicks: GTK holds a motion back until the window's next frame.
    for x, y, want in ((W / 4, H * 3 / 4, (W // 4, H * 3 // 4)), (W, H, (W - 1, H - 1)),
                       (W * 1.05, H / 2, (W - 1, H // 2)), (0, 0, (0, 0)),
                       (-5, H / 2, (0, H // 2))):
        mark = len(probe.events())
        device.send("down 0 %s %s" % (x, y), "up 0 %s %s" % (x, y))
        probe.wait_for("a click at %s for %s,%s" % (want, x, y), lambda lines: [
            "release", "1", str(want[0]), str(want[1])] in probe.since(mark, "button"))
        presses = [e for e in probe.since(mark, "button") if e[0] == "press"]
        check(presses[0][2:] == [str(want[0]), str(want[1])], "pressed at %s" % presses)
    for button, gdk in ((0, "1"), (1, "3"), (2, "2")):
        mark = len(probe.events())
        device.send("down %d %d %d" % (button, W // 2, H // 2),
                    "up %d %d %d" % (button, W // 2, H // 2))
        probe.wait_for("button %s released" % gdk, lambda lines: [
            "release", gdk, str(W // 2), str(H // 2)] in probe.since(mark, "button"))
        got = [e[:2] for e in probe.since(mark, "button")]
        check(got[0] == ["press", gdk], "button %d gave %s" % (button, got))
    mark = len(probe.events())
    device.send(*["%s 0 %d %d" % (what, W // 2, H // 2) for what in ("down", "up") * 2])
    probe.wait_for("a double click", lambda lines: any(
        e[0] == "double" for e in probe.since(mark, "button")))
    # The X11 path's signs: wheel 1 positive up, wheel 2 positive left; one
    # event a wheel step.
    for wheels, direction, count in (("-3 0", "down", 3), ("2 0", "up", 2), ("0 1", "left", 1),
                                     ("0 -2", "right", 2)):
        mark = len(probe.events())
        device.send("move %d %d" % (W // 2, H // 2), "scroll " + wheels)
        probe.wait_for("%d scroll %s" % (count, direction), lambda lines: [
            e[0] for e in probe.since(mark, "scroll") if e[0] != "smooth"] == [direction] * count)
    print("pointer, clicks, double click, scroll: ok")


def case_keys(work, program):
    probe, device = start(work, program)
    mark = len(probe.events())
    device.send("key %d %d" % (KEY_C, FLAG_SHIFT), "keyup %d %d" % (KEY_C, FLAG_SHIFT))
    probe.wait_for("a capital C", lambda lines: probe.text() == "C")
    presses = [e for e in probe.since(mark, "key") if e[0] == "press"]
    check(presses[0][1] == "Shift_L" and presses[1][1:] == ["C", str(SHIFT)],
          "presses %s" % presses)
    mark = len(probe.events())
    device.send("key %d %d" % (KEY_A, FLAG_CONTROL), "keyup %d %d" % (KEY_A, FLAG_CONTROL))
    probe.wait_for("Control+a", lambda lines: any(
        e[:2] == ["press", "a"] and int(e[2]) & CONTROL for e in probe.since(mark, "key")))

    # Control is still held: the text must type without it (Control+l would not type l).
    mark = len(probe.events())
    device.send("text " + TEXT)
    probe.wait_for("the text (entry %r)" % probe.text(), lambda lines: probe.text() == TEXT)
    texts = probe.texts(mark)
    check(all(TEXT.startswith(t) for t in texts[1:]), "the text arrived out of order: %s" % texts)

    # More characters outside the layout than one keymap's spare keys carry:
    # several uploads, each read before the keys that need it.
    many = "".join(chr(0xAC00 + 7 * i) + ("." if i % 8 == 7 else "") for i in range(60))
    device.send("text " + many)
    probe.wait_for("the long text (entry ends %r)" % probe.text()[-10:],
                   lambda lines: probe.text() == TEXT + many)
    print("keys with modifiers, text %r, %d Hangul syllables: ok" % (TEXT, 60))


def case_release(work, program):
    probe, device = start(work, program)
    mark = len(probe.events())
    device.send("down 0 %d %d" % (W // 2, H // 2), "key %d %d" % (KEY_A, FLAG_SHIFT),
                "key %d %d" % (KEY_B, FLAG_SHIFT))
    wait_held(probe, mark)
    check(device.ask("stop", "stopped") == "stopped", "no stop")
    wait_released(probe, mark)
    print("held button, keys and Shift released when the poster stopped: ok")


def case_clipboard(work, program):
    probe, device = start(work, program)
    # Wayland gives the clipboard only to the window with the keyboard focus,
    # which a headless compositor gives with the first key (Escape).
    device.send("down 0 %d %d" % (W // 2, H // 2), "up 0 %d %d" % (W // 2, H // 2),
                "key 53 0", "keyup 53 0")

    pushed = "pushed \u2713"
    device.ask("set " + pushed.encode().hex(), "set")
    wait_window_reads(probe, pushed)
    exact = b"x\0y \xe2\x9c\x93"
    device.ask("set " + exact.hex(), "set")
    wait_for("wl-paste to read the exact bytes",
             lambda: wl_paste(work, "--type", "text/plain;charset=utf-8") == exact, limit=20)
    check(wl_paste(work, "--type", "UTF8_STRING") == exact, "UTF8_STRING differs")
    check(device.ask("read", "read ") == "read " + exact.hex(), "our own push read back")

    copied = "from wl-copy \u2713"
    owner = work.spawn(["wl-copy", "--foreground", copied])
    wait_for("wl-copy's text read", lambda: device.ask("read", "read ") ==
             "read " + copied.encode().hex(), limit=20)
    # An owner that does not answer: the read ends after 2 s with one line, and
    # the main thread goes on meanwhile (the push posted after it is done first).
    owner.send_signal(signal.SIGSTOP)
    before = len(device.output())
    device.send("read", "set " + b"meanwhile".hex())
    device.wait_for("the abandoned read", lambda lines: "read unanswered" in lines[before:])
    answers = [l for l in device.output()[before:] if l in ("set", "read unanswered")]
    check(answers == ["set", "read unanswered"], "answers in order %s" % answers)
    abandoned = "clipboard owner did not answer in 2 s \u2014 read abandoned"
    check(device.log().count(abandoned) == 1, "log:\n" + "\n".join(device.log()))
    owner.send_signal(signal.SIGCONT)
    # The compositor takes a window's selection only with an input serial newer
    # than the selection it replaces: a user copies after a key or click.
    device.send("key 53 0", "keyup 53 0")
    probe.wait_for("a fresh key", lambda lines: lines.count("key release Escape 0") == 2)
    probe.send("copy " + json.dumps("from the window \u2713"))
    probe.wait_for("the copy", lambda lines: "copied" in lines)
    wait_for("the window's text read", lambda: device.ask("read", "read ") ==
             "read " + "from the window \u2713".encode().hex(), limit=20)
    check(device.ask("readimage", "readimage ") == "readimage none", "a text read as an image")

    png = small_png_file(work, 24, 12)
    check(device.ask("image " + png, "image") == "image", "the picture was not decoded")
    data = wl_paste_png(work)
    check(png_size(data) == (24, 12), "the image came back as %s" % (png_size(data),))
    answer = device.ask("readimage", "readimage ")
    check(png_size(bytes.fromhex(answer.split()[1])) == (24, 12), "read back: " + answer[:60])
    check(device.log().count(abandoned) == 1, "\n".join(device.log()))
    print("clipboard both ways, U+0000 kept, an image pushed and read back: ok")


CASES = {"pointer": case_pointer, "keys": case_keys, "release": case_release,
         "clipboard": case_clipboard}


if __name__ == "__main__":
    sys.exit(vqtest.run_case(CASES, sys.argv[1:]))
