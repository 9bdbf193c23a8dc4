#!/usr/bin/env python3
"""Makes the pictures of docs/USER-GUIDE.md from the real server: velqor-server
under Xvfb with a private session bus, an XEmbed tray (trayer) and a drawing
notification service (notification-daemon). Each picture is one window taken
with ImageMagick's import: the tray menu opened by a click on the icon, the
PIN window, the QR panel and the notification of a session.
Usage: make-guide-pictures.py SERVER CLIENT OUT_DIR
(from a build tree: scripts/make-guide-pictures.py build/src/app/velqor-server
 build/src/client/velqor-client docs/images)"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
from vqtest import Server, Workspace, check, missing_tools, wait_for  # noqa: E402

NOTIFICATION_DAEMON = "/usr/lib/notification-daemon/notification-daemon"
MENU_PATH = "/org/ayatana/NotificationItem/velqor_server/Menu"
TOOLS = ("Xvfb", "dbus-daemon", "gdbus", "trayer", "xwininfo", "xdotool", "import", "convert",
         NOTIFICATION_DAEMON)
# The entries of the menu (dbusmenu order): PIN pairing, then the QR panel.
PIN_ENTRY, QR_ENTRY = 2, 4


def x_run(work, *args):
    return subprocess.run(args, env=work.env, capture_output=True, text=True, timeout=30).stdout


def gdbus(work, *args):
    r = subprocess.run(["gdbus", "call", "--session", "--timeout", "3", *args], env=work.env,
                       capture_output=True, text=True, timeout=20)
    return r.returncode, r.stdout


def named_window(work, name):
    for line in x_run(work, "xwininfo", "-root", "-tree").splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "%s"' % re.escape(name), line)
        if m:
            return m.group(1)
    return None


def visible_windows(work, pid):
    """Ids of the mapped windows of process `pid` (its _NET_WM_PID)."""
    return set(x_run(work, "xdotool", "search", "--onlyvisible", "--pid", str(pid)).split())


def area(work, window):
    out = x_run(work, "xwininfo", "-id", window)
    w = re.search(r"Width: (\d+)", out)
    h = re.search(r"Height: (\d+)", out)
    return int(w.group(1)) * int(h.group(1)) if w and h else 0


def grown_window(work, name):
    """The window called `name` once it is bigger than a stub: the notification
    daemon maps its popup small and grows it to fit the text."""
    window = named_window(work, name)
    return window if window and area(work, window) > 20000 else None


def new_window(work, what, pid, before, proc):
    """The largest mapped window of `pid` that was not in `before`."""
    def found():
        fresh = [w for w in visible_windows(work, pid) - before if area(work, w) > 400]
        return max(fresh, key=lambda w: area(work, w)) if fresh else None
    return wait_for(what, found, proc)


def menu_owner(work):
    rc, out = gdbus(work, "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames")
    for name in re.findall(r"':[0-9.]+'", out):
        name = name.strip("'")
        rc, layout = gdbus(work, "--dest", name, "--object-path", MENU_PATH, "--method",
                           "com.canonical.dbusmenu.GetLayout", "0", "1", "@as []")
        if rc == 0:
            return name, [int(i) for i in re.findall(r"<\((\d+), \{", layout)]
    return None


def click_entry(work, owner, ident):
    rc, out = gdbus(work, "--dest", owner, "--object-path", MENU_PATH, "--method",
                    "com.canonical.dbusmenu.Event", str(ident), "clicked", "<int32 0>", "0")
    check(rc == 0, "menu entry %d: %s" % (ident, out))


def colours(path):
    r = subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True,
                       text=True, timeout=30)
    return int(r.stdout.strip() or 0)


def shoot(work, window, out, proc):
    """Takes `window` into `out`: small (no metadata, a palette of 64 colours).
    A window just mapped may not be drawn yet: taken again until it shows more
    than a few colours."""
    raw = work.path("raw.png")

    def drawn():
        subprocess.run(["import", "-window", window, raw], env=work.env, capture_output=True,
                       timeout=30)
        return os.path.exists(raw) and colours(raw) > 8
    wait_for("window %s is drawn" % window, drawn, proc)
    subprocess.run(["convert", raw, "-strip", "-colors", "64", "PNG8:" + out], check=True,
                   timeout=30)
    print("%s: %d colours, %d bytes" % (out, colours(out), os.path.getsize(out)))


def make(work, server_bin, client_bin, out_dir):
    work.start_xvfb("800x600")
    # A light root so nothing shows through; the pictures are single windows anyway.
    subprocess.run(["xsetroot", "-solid", "#dde3ea"], env=work.env, timeout=20)
    bus = work.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    check(address, "the session bus did not start")
    work.env["DBUS_SESSION_BUS_ADDRESS"] = address
    work.env["NO_AT_BRIDGE"] = "1"
    work.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                "200", "--heighttype", "pixel", "--height", "32", "--transparent", "false"],
               log_name="trayer.log")
    wait_for("the tray is up", lambda: named_window(work, "panel"), limit=20)
    daemon = work.spawn([NOTIFICATION_DAEMON], log_name="notification-daemon.log")
    wait_for("the notification service", lambda: gdbus(
        work, "--dest", "org.freedesktop.Notifications", "--object-path",
        "/org/freedesktop/Notifications", "--method",
        "org.freedesktop.Notifications.GetServerInformation")[0] == 0, daemon)

    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern", "--width", "320", "--height", "180", "--fps", "10")
    pid = server.proc.pid
    icon = wait_for("the icon is embedded", lambda: named_window(work, "Velqor Pairing"),
                    server.proc)
    owner, ids = wait_for("the menu is on the bus", lambda: menu_owner(work), server.proc)
    check(len(ids) > QR_ENTRY, "the menu has %d entries" % len(ids))

    # The menu, opened as a person would: a click on the tray icon.
    before = visible_windows(work, pid)
    subprocess.run(["xdotool", "mousemove", "--window", icon, "5", "5", "click", "1"],
                   env=work.env, timeout=20)
    menu = new_window(work, "the tray menu opens", pid, before, server.proc)
    # The pointer rests on the icon, not on an entry, so none is highlighted.
    shoot(work, menu, os.path.join(out_dir, "tray-menu.png"), server.proc)
    subprocess.run(["xdotool", "key", "Escape"], env=work.env, timeout=20)
    wait_for("the menu closes", lambda: menu not in visible_windows(work, pid), server.proc)

    before = visible_windows(work, pid)
    click_entry(work, owner, ids[PIN_ENTRY])
    dialog = new_window(work, "the PIN window shows", pid, before, server.proc)
    shoot(work, dialog, os.path.join(out_dir, "pin-window.png"), server.proc)
    # Return is the dialog's first button, "확인"; no window manager gives it the focus.
    subprocess.run(["xdotool", "windowfocus", "--sync", dialog, "key", "Return"], env=work.env,
                   timeout=20)
    wait_for("the PIN window closes", lambda: dialog not in visible_windows(work, pid),
             server.proc)

    click_entry(work, owner, ids[QR_ENTRY])
    panel = wait_for("the QR panel shows", lambda: named_window(work, "Velqor 페어링"),
                     server.proc)
    shoot(work, panel, os.path.join(out_dir, "qr-panel.png"), server.proc)
    # Out of the way: the import of a window shows whatever lies above it.
    subprocess.run(["xdotool", "windowunmap", "--sync", panel], env=work.env, timeout=20)

    # A session: the client stays until it is ended; the daemon draws the notice.
    client = work.spawn(server.client_args("dump", "--psk-file", server.psk_file(), "--seconds",
                                           "60"), log_name="client.log")
    notice = wait_for("the notification shows", lambda: grown_window(work, "Notification"),
                      client)
    shoot(work, notice, os.path.join(out_dir, "session-notification.png"), server.proc)
    client.terminate()
    client.wait(timeout=30)
    check(server.stop() == 0, "the server did not end cleanly")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    server_bin, client_bin, out_dir = (os.path.abspath(a) for a in sys.argv[1:])
    missing = missing_tools(*TOOLS)
    if missing:
        print("missing:", " ".join(missing), file=sys.stderr)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    work = Workspace(prefix="vq-pictures-")
    try:
        make(work, server_bin, client_bin, out_dir)
    except Exception:
        work.print_logs()
        raise
    finally:
        work.close()
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(main())
