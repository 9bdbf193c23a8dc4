#!/usr/bin/env python3
"""Process test of what the person at the desktop sees of a session, under
Xvfb with a private session bus, an XEmbed tray and a notification service of
the test's own (notification_daemon.py, which records every Notify and can
choose an action):
  - an authenticated session is one notification naming the peer, with an
    action that ends the session (the client gets BYE normal), and the tray
    icon's description says a session is on; a session taking over from
    another is one notification in place of the first; the end is one more;
  - the application entry's Exec line, run as a launcher would: with a server
    running it opens that server's QR panel; with none it starts one, which
    shows its panel;
  - with no notification service, one line at start and sessions still work.
Usage: presence_process_test.py SERVER CLIENT DESKTOP_ENTRY"""

import os
import re
import shlex
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, LineProcess, Server, check, missing_tools, run, wait_for  # noqa: E402
from tray_process_test import (ITEM_PATH, SYSTEM_PYTHON, gdbus, menu_owner,  # noqa: E402
                               start_session_bus, window_id)

DAEMON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notification_daemon.py")
STARTED = "Velqor: 원격 제어 중|127.0.0.1에서 이 컴퓨터의 화면을 보고 제어하고 있습니다.|" \
          "end-session,세션 끝내기"
ENDED = "Velqor: 원격 제어 끝|127.0.0.1의 세션이 끝났습니다.|"
PANEL = "Velqor 페어링"


def notices(daemon):
    """(id, replaces, text) of each Notify so far."""
    out = []
    for line in daemon.output():
        m = re.match(r"notify (\d+) (\d+) (.*)$", line)
        if m:
            out.append((int(m.group(1)), int(m.group(2)), m.group(3)))
    return out


def icon_description(work):
    owner = menu_owner(work)
    if not owner:
        return None
    rc, out = gdbus(work, "--dest", owner, "--object-path", ITEM_PATH, "--method",
                    "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                    "IconAccessibleDesc")
    return out if rc == 0 else None


def session(server, seconds):
    """A client that authenticates and stays `seconds` unless the server ends it."""
    return server.work.spawn(server.client_command("send", "--pause", "0.1", "--wait", str(seconds),
                                                   answer_wait=None),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def check_notifications(work, server, daemon):
    first = session(server, 60)
    wait_for("the start notice", lambda: len(notices(daemon)) == 1, server.proc)
    ident, replaces, text = notices(daemon)[0]
    check(text == STARTED, "start notice: %r" % text)
    wait_for("the icon says a session is on (%s)" % icon_description(work),
             lambda: "원격 제어 중 (127.0.0.1)" in (icon_description(work) or ""), server.proc)

    # A take-over: one notice in place of the first, none for the end of the first.
    second = session(server, 60)
    out, _ = first.communicate(timeout=30)
    check("server bye normal" in out, "the first client got no BYE normal:\n" + out)
    wait_for("the take-over notice", lambda: len(notices(daemon)) == 2, server.proc)
    check(notices(daemon)[1] == (ident, ident, STARTED), "take-over: %s" % notices(daemon))

    # The notice's action ends the session.
    daemon.send("invoke %d end-session" % ident)
    out, _ = second.communicate(timeout=30)
    check(second.returncode == 0 and "server bye normal" in out,
          "the action did not end the session with BYE normal:\n" + out)
    check("session ended from the desktop" in server.log(), "no line for the action")
    wait_for("the end notice", lambda: len(notices(daemon)) == 3, server.proc)
    check(notices(daemon)[2] == (ident, ident, ENDED), "end notice: %s" % notices(daemon))
    wait_for("the icon is back", lambda: (icon_description(work) or "").strip() ==
             "(<'Velqor Pairing'>,)", server.proc)

    # A client that says goodbye itself: a start and an end.
    server.client_ok("send", "--pause", "0.1", "--wait", "0.5")
    wait_for("start and end of a short session", lambda: len(notices(daemon)) == 5, server.proc)
    check([n[2] for n in notices(daemon)[3:]] == [STARTED, ENDED], "%s" % notices(daemon))
    print("notifications: start, take-over, action, end; the icon follows: ok")


def entry_command(entry, server_bin):
    with open(entry) as f:
        exec_line = next(l for l in f.read().splitlines() if l.startswith("Exec="))
    args = shlex.split(exec_line[len("Exec="):])
    check(args[0] == "velqor-server", "Exec runs %r" % args[0])
    return [server_bin] + args[1:]


def check_entry(work, server_bin, server, entry):
    command = entry_command(entry, server_bin)
    r = subprocess.run(command, env=work.env, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and r.stdout == "QR panel shown\n",
          "the entry with a server running: %s %r %r" % (r.returncode, r.stdout, r.stderr))
    wait_for("the running server's QR panel", lambda: window_id(work, PANEL), server.proc)
    check(server.stop() == 0, "the server did not end cleanly")
    wait_for("the panel is gone with its server", lambda: not window_id(work, PANEL))
    print("entry: a running server shows its QR panel: ok")

    # None running: the entry starts one, which shows its panel.
    log = open(work.path("entry-server.log"), "wb")
    work.logs.append(work.path("entry-server.log"))
    started = subprocess.Popen(command + ["--port", "0"], env=work.env,
                               stdout=subprocess.DEVNULL, stderr=log)
    work.procs.append(started)
    wait_for("the started server's QR panel", lambda: window_id(work, PANEL), started)
    started.send_signal(signal.SIGTERM)
    check(started.wait(timeout=30) == 0, "the started server did not end cleanly")
    print("entry: with none running, a server starts and shows its panel: ok")


def main(work, server_bin, client_bin, entry):
    missing = missing_tools("Xvfb", "dbus-daemon", "gdbus", "trayer", "xwininfo", SYSTEM_PYTHON)
    if missing:
        print("SKIP:", " ".join(missing), "not installed")
        return SKIP
    work.start_xvfb("800x600")
    start_session_bus(work)
    work.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                "200", "--heighttype", "pixel", "--height", "32", "--transparent", "false"],
               log_name="trayer.log")
    wait_for("the tray is up", lambda: window_id(work, "panel"), limit=20)

    # No notification service: one line, and a session still works.
    server = Server(work, server_bin, client_bin, log_name="server-quiet.log")
    server.start("--test-pattern", "--width", "320", "--height", "180", "--fps", "10")
    server.wait_for_line("notifications: no notification service on the session bus")
    server.client_ok("send", "--pause", "0.1", "--wait", "0.5")
    check(server.stop() == 0, "the server did not end cleanly")
    print("no notification service: one line, sessions work: ok")

    daemon = LineProcess(work, [SYSTEM_PYTHON, DAEMON], "notification-daemon.log")
    daemon.wait_for("the notification service", lambda lines: "ready" in lines)
    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern", "--width", "320", "--height", "180", "--fps", "10")
    check_notifications(work, server, daemon)
    check_entry(work, server_bin, server, entry)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(run(main, sys.argv[1], sys.argv[2], sys.argv[3]))
