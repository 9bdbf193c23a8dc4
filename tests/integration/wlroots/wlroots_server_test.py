#!/usr/bin/env python3
"""Process tests of the wlroots backend through velqor-server, in a private
headless sway run as the unprivileged test user:
  startup  --desktop auto picks wlroots there and says so, and that there is
           no tray; --desktop wlroots where no wlroots compositor runs is refused
  typing   a click on the window's entry, then 'héllo 한글 👍' and Shift+a
           typed through the server arrive in it
(The stream, displays and privacy through the server: wlroots_process_test.py.)
Usage: wlroots_server_test.py CASE SERVER CLIENT"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import vqtest  # noqa: E402
from vqtest import Server, check  # noqa: E402

TEXT = "héllo 한글 👍"
# HID usage of "a" and the Shift modifier bit of --key.
KEY_A, SHIFT = 4, 1


def case_startup(work, server_bin, client_bin):
    server = Server(work, server_bin, client_bin, log_name="refused.log")
    server.start("--test-pattern", "--desktop", "wlroots", wait=False)
    check(server.proc.wait(timeout=30) == 4, "a start without a wlroots compositor did not end "
          "with 4")
    msgs = server.messages()
    check(len(msgs) == 1 and msgs[0].startswith("--desktop wlroots: the Wayland compositor"),
          "log:\n" + server.log())

    display = work.start_sway()
    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern")
    check("desktop: wlroots (Wayland (WAYLAND_DISPLAY=%s); screen, input, clipboard and gamma "
          "through the compositor's wlroots protocols)" % display in server.messages(),
          "log:\n" + server.log())
    server.wait_for_line("tray: no StatusNotifier host on this desktop")
    check(server.stop() == 0, "the server did not end cleanly")


def case_typing(work, server_bin, client_bin):
    work.start_sway()
    probe = work.start_wayland_probe()
    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern")
    # The entry is the window's top row; a click there gives it the pointer's focus.
    out = server.client_ok("send", "--wait", "1", "--click", "0.5,0.01", "--pause", "0.5",
                           "--text", TEXT, "--pause", "0.5", "--key", "%d,%d" % (KEY_A, SHIFT))
    probe.wait_for("the typed text", lambda lines: probe.text() == TEXT + "A", limit=20)
    print("typed into the window: %r" % probe.text())
    check("bye sent normal" in out, "the session did not end normally:\n" + out[-2000:])
    check(server.stop() == 0, "the server did not end cleanly")


CASES = {"startup": case_startup, "typing": case_typing}


if __name__ == "__main__":
    sys.exit(vqtest.run_case(CASES, sys.argv[1:]))
