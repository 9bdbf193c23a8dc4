#!/usr/bin/env python3
"""Process test of the tray menu: velqor-server under Xvfb with a private
session bus and an XEmbed tray (trayer). The icon is embedded in the tray and
drawn; the menu exported over D-Bus (dbusmenu) has the entries, order and key
equivalents of the menu; its PIN entry opens the pairing window and a dialog;
its QR entry opens the panel whose picture zbarimg reads as the pairing URL.
Usage: tray_process_test.py SERVER CLIENT"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Server, check, missing_tools, run, wait_for  # noqa: E402

MENU_PATH = "/org/ayatana/NotificationItem/velqor_server/Menu"
WANT_MENU = [
    ("label", "호스트  {host}:{port}", False, None),
    ("separator",),
    ("label", "PIN 페어링 시작 (60초)", True, "p"),
    ("separator",),
    ("label", "페어링 QR 보기", True, None),
    ("label", "페어링 URL 복사", True, None),
    ("label", "QR PNG 파일 열기", True, None),
    ("separator",),
    ("label", "PSK 재생성…", True, None),
    ("label", "PSK 파일 위치 열기", True, None),
    ("separator",),
    ("label", "종료", True, "q"),
]


def start_session_bus(work):
    proc = work.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = proc.stdout.readline().decode().strip()
    check(address, "the session bus did not start")
    work.env["DBUS_SESSION_BUS_ADDRESS"] = address


def gdbus(work, *args):
    r = subprocess.run(["gdbus", "call", "--session", "--timeout", "3", *args], env=work.env,
                       capture_output=True, text=True, timeout=20)
    return r.returncode, r.stdout


def menu_owner(work):
    """The bus name that exports the server's menu."""
    rc, out = gdbus(work, "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames")
    for name in re.findall(r"':[0-9.]+'", out):
        name = name.strip("'")
        rc, _ = gdbus(work, "--dest", name, "--object-path", MENU_PATH, "--method",
                      "com.canonical.dbusmenu.GetLayout", "0", "1", "@as []")
        if rc == 0:
            return name
    return None


def menu_items(work, owner):
    """(id, properties text) of the menu's top-level entries, in order."""
    rc, out = gdbus(work, "--dest", owner, "--object-path", MENU_PATH, "--method",
                    "com.canonical.dbusmenu.GetLayout", "0", "1", "@as []")
    check(rc == 0, "GetLayout failed: " + out)
    return [(int(i), props) for i, props in re.findall(r"<\((\d+), \{([^{}]*)\}, @av \[\]\)>", out)]


def check_menu(items, port, host_line):
    check(len(items) == len(WANT_MENU), "menu has %d entries:\n%s" % (len(items), items))
    for (ident, props), want in zip(items, WANT_MENU):
        if want[0] == "separator":
            check("'type': <'separator'>" in props, "entry %d is no separator: %s" % (ident, props))
            continue
        label = re.search(r"'label': <'([^']*)'>", props)
        check(label, "entry %d has no label: %s" % (ident, props))
        text = want[1].format(host=host_line, port=port)
        if "{host}" in want[1]:
            check(re.fullmatch(r"호스트  [0-9.]+:%d" % port, label.group(1)),
                  "host entry %r" % label.group(1))
        else:
            check(label.group(1) == text, "entry %d: %r, want %r" % (ident, label.group(1), text))
        disabled = "'enabled': <false>" in props
        check(disabled != want[2], "entry %r enabled=%s" % (label.group(1), not disabled))
        shortcut = re.search(r"'shortcut': <\[\['Control', '(.)'\]\]>", props)
        check((shortcut.group(1) if shortcut else None) == want[3],
              "entry %r shortcut %s" % (label.group(1), props))


def click(work, owner, ident):
    rc, out = gdbus(work, "--dest", owner, "--object-path", MENU_PATH, "--method",
                    "com.canonical.dbusmenu.Event", str(ident), "clicked", "<int32 0>", "0")
    check(rc == 0, "Event on %d failed: %s" % (ident, out))


def windows(work):
    r = subprocess.run(["xwininfo", "-root", "-tree"], env=work.env, capture_output=True,
                       text=True, timeout=20)
    return r.stdout


def window_id(work, name):
    for line in windows(work).splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "%s"' % re.escape(name), line)
        if m:
            return m.group(1)
    return None


def dark_fraction(work, window, geometry=None):
    shot = work.path("shot.png")
    args = ["import", "-window", window, shot]
    subprocess.run(args, env=work.env, capture_output=True, timeout=30)
    if geometry:
        subprocess.run(["convert", shot, "-crop", geometry, "+repage", shot], timeout=30)
    r = subprocess.run(["convert", shot, "-colorspace", "gray", "-threshold", "50%", "-negate",
                        "-format", "%[fx:mean]", "info:"], capture_output=True, text=True,
                       timeout=30)
    return float(r.stdout.strip() or 0), shot


def main(work, server_bin, client_bin):
    missing = missing_tools("Xvfb", "dbus-daemon", "gdbus", "trayer", "xwininfo", "import",
                            "convert", "zbarimg")
    if missing:
        print("SKIP:", " ".join(missing), "not installed")
        return SKIP
    work.start_xvfb("800x600")
    start_session_bus(work)
    work.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                "200", "--heighttype", "pixel", "--height", "32", "--transparent", "false"],
               log_name="trayer.log")
    wait_for("the tray is up", lambda: window_id(work, "panel"), limit=20)
    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern")

    # The icon sits in the tray and is drawn.
    wait_for("the icon is embedded", lambda: window_id(work, "Velqor Pairing"), server.proc)
    tree = windows(work)
    panel_line = [l for l in tree.splitlines() if '"panel"' in l][0]
    icon_line = [l for l in tree.splitlines() if '"Velqor Pairing"' in l][0]
    check(len(icon_line) - len(icon_line.lstrip()) > len(panel_line) - len(panel_line.lstrip()),
          "the icon is not inside the tray:\n" + tree)
    fraction, _ = dark_fraction(work, window_id(work, "Velqor Pairing"))
    print("icon: %.0f%% dark pixels" % (fraction * 100))
    check(0.05 < fraction < 0.95, "the icon is not drawn (%.2f dark)" % fraction)

    owner = None

    def found():
        nonlocal owner
        owner = menu_owner(work)
        return owner

    wait_for("the menu is on the bus", found, server.proc)
    items = menu_items(work, owner)
    check_menu(items, server.port, None)
    print("menu: %d entries as expected, owned by %s" % (len(items), owner))
    ids = [ident for ident, _ in items]

    # The PIN entry opens the pairing window and shows its dialog.
    before = set(re.findall(r"0x[0-9a-f]+", windows(work)))
    click(work, owner, ids[2])
    wait_for("the pairing window opens", lambda: "pairing=open" in server.ctl("status")[1],
             server.proc)
    wait_for("the PIN dialog shows",
             lambda: len(set(re.findall(r"0x[0-9a-f]+", windows(work))) - before) > 0)

    # The QR entry shows the panel; its picture is the pairing URL.
    rc, url, _ = server.ctl("pairing-url")
    url = url.strip()
    click(work, owner, ids[4])
    wait_for("the QR panel shows", lambda: window_id(work, "Velqor 페어링"), server.proc)
    time.sleep(1.0)  # let it draw
    panel = window_id(work, "Velqor 페어링")
    _, shot = dark_fraction(work, panel)
    r = subprocess.run(["zbarimg", "--raw", "-q", shot], capture_output=True, text=True,
                       timeout=30)
    check(r.stdout == url + "\n", "zbarimg read %r, want %r" % (r.stdout, url))
    print("QR panel decodes to the pairing URL")
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(run(main, sys.argv[1], sys.argv[2]))
