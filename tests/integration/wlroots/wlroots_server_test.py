#!/usr/bin/env python3
"""Process tests of the wlroots backend through velqor-server, in a private
headless sway run as the unprivileged test user:
  startup  --desktop auto picks wlroots there and says so, and that there is
           no tray; --desktop wlroots where no wlroots compositor runs is refused
  typing   a click on the window's entry, then 'héllo 한글 👍' and Shift+a
           typed through the server arrive in it
  compositor-gone  sway killed while a client streams the screen: the client gets
           BYE normal, the server ends with 0 through its clean-up (the one that
           gives the speakers back) and leaves no control socket behind
  presence with a notification service of the test's own on a session bus: a
           session is a start and an end notification naming the peer; with no
           tray, the application entry's Exec line opens the QR panel
(The stream, displays and privacy through the server: wlroots_process_test.py.)
Usage: wlroots_server_test.py CASE SERVER CLIENT"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "media"))
import vqtest  # noqa: E402
from presence_process_test import (DAEMON, ENDED, PANEL, STARTED, entry_command,  # noqa: E402
                                   notices)
from tray_process_test import SYSTEM_PYTHON, start_session_bus  # noqa: E402
from vqtest import LineProcess, Server, check, wait_for  # noqa: E402
from wayland_checks import stream_then_kill_compositor  # noqa: E402

ENTRY = os.path.join(HERE, "..", "..", "..", "packaging", "velqor.desktop")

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


def case_presence(work, server_bin, client_bin):
    work.start_sway()
    start_session_bus(work)
    daemon = LineProcess(work, [SYSTEM_PYTHON, DAEMON], "notification-daemon.log")
    daemon.wait_for("the notification service", lambda lines: "ready" in lines)
    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern")
    server.client_ok("send", "--pause", "0.1", "--wait", "0.5")
    wait_for("start and end notices", lambda: len(notices(daemon)) == 2, server.proc)
    check([n[2] for n in notices(daemon)] == [STARTED, ENDED], "notices: %s" % notices(daemon))

    # No tray on sway without a bar: the entry is how the QR panel opens.
    command = entry_command(ENTRY, work.user_binary(server_bin))
    out = subprocess.run(work.as_user(command), env=work.env, capture_output=True, text=True,
                         timeout=60)
    check(out.returncode == 0 and out.stdout == "QR panel shown\n",
          "the entry: %s %r %r" % (out.returncode, out.stdout, out.stderr))
    wait_for("the QR panel on sway", lambda: PANEL in work.swaymsg("-t", "get_tree"), server.proc)
    check(server.stop() == 0, "the server did not end cleanly")
    print("presence and the entry on sway: ok")


def case_compositor_gone(work, server_bin, client_bin):
    work.start_sway()
    server = Server(work, server_bin, client_bin)
    server.start()
    stream_then_kill_compositor(work, server, "sway")
    print("compositor gone: BYE, exit 0, nothing left behind: ok")


CASES = {"startup": case_startup, "typing": case_typing, "presence": case_presence,
         "compositor-gone": case_compositor_gone}


if __name__ == "__main__":
    sys.exit(vqtest.run_case(CASES, sys.argv[1:]))
