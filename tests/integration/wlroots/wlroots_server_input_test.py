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

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import vqtest  # noqa: E402
from vqtest import Server, check, wait_for  # noqa: E402
from wayland_input_checks import (check_release_after_kill,  # noqa: E402
                                  check_text_pushed_to_window, clipboard_get, png_size,
                                  small_png_file, wl_paste, wl_paste_png)


def start(work, server_bin, client_bin):
    work.start_sway()
    probe = work.start_wayland_probe()
    server = Server(work, server_bin, client_bin).start("--test-pattern", "--desktop", "wlroots")
    return probe, server


def case_release(work, server_bin, client_bin):
    probe, server = start(work, server_bin, client_bin)
    check_release_after_kill(work, probe, server)


def case_clipboard(work, server_bin, client_bin):
    probe, server = start(work, server_bin, client_bin)
    exact = "x\0y \u2713"
    # A clipboard text message with U+0000 (no command-line argument carries one).
    server.client_ok("send", "--wait", "0.3", "--type", "0x24", "--payload",
                     exact.encode().hex())
    # The push reaches the compositor after the client is done: read until it shows.
    wait_for("wl-paste to read the pushed text", lambda: wl_paste(
        work, "--type", "text/plain;charset=utf-8") == exact.encode(), limit=20)
    # The window reads a push too.
    check_text_pushed_to_window(server, probe)

    copied = "from wl-copy \u2713"
    work.spawn(["wl-copy", "--foreground", copied])
    out = work.path("clip.txt")
    wait_for("wl-copy's text through the server",
             lambda: clipboard_get(server, out) == copied.encode(), limit=20)

    server.client_ok("clipboard-image", small_png_file(work, 24, 12))
    data = wl_paste_png(work)
    check(png_size(data) == (24, 12), "the image came back as %s" % (png_size(data),))
    check(server.stop() == 0, "the server did not end cleanly")
    print("clipboard both ways through the server, U+0000 kept, an image pushed: ok")


CASES = {"release": case_release, "clipboard": case_clipboard}


if __name__ == "__main__":
    sys.exit(vqtest.run_case(CASES, sys.argv[1:]))
