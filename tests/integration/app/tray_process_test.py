#!/usr/bin/env python3
"""Process test of the tray menu: velqor-server under Xvfb with a private
session bus, an accessibility bus and an XEmbed tray (trayer). The icon is
embedded in the tray and drawn; the menu exported over D-Bus (dbusmenu) has the
entries, order and key equivalents of the menu, and the key equivalents work in
the menu the tray icon opens (xdotool). Its entries are chosen over dbusmenu and
its dialogs read and answered over AT-SPI, as a screen reader would: the PIN the
dialog shows pairs a client, and its cancel button ends the pairing window; the
QR panel's picture reads (zbarimg) as the pairing URL; a confirmed key
regeneration replaces the key file, ends the connected session, empties the
clipboard and closes the panel, a cancelled one changes nothing, and a failed
one is shown in a dialog while the old key keeps working.
Usage: tray_process_test.py SERVER CLIENT"""

import os
import json
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Server, check, missing_tools, run, wait_for  # noqa: E402

ITEM_PATH = "/org/ayatana/NotificationItem/velqor_server"
MENU_PATH = ITEM_PATH + "/Menu"
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the GObject bindings
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dialog_probe.py")
PIN_TEXT = ("60초 안에 iPhone 앱의 '같은 Wi-Fi 의 Mac 찾기' 화면에서 이 PIN을 입력하세요.\n\n"
            "페어링 1회로 끝납니다.")
REGEN_TEXT = ("새 PSK 가 생성되며 즉시 적용됩니다. 기존 iPhone 페어링이 모두 끊기므로 새 QR로 "
              "다시 스캔해야 합니다.")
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


def open_menu_window(work):
    """The open tray menu's window (GTK names it after the program), or ""."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^velqor-server$"],
                       env=work.env, capture_output=True, text=True, timeout=20)
    return r.stdout.strip()


def menu_key(work, server, key):
    """Opens the menu with a click on the tray icon, then presses Ctrl+`key` in it."""
    icon = window_id(work, "Velqor Pairing")
    subprocess.run(["xdotool", "mousemove", "--window", icon, "5", "5", "click", "1"],
                   env=work.env, timeout=20)
    wait_for("the tray menu opens", lambda: open_menu_window(work), server.proc)
    subprocess.run(["xdotool", "key", "ctrl+" + key], env=work.env, timeout=20)


def dialogs(work):
    """The server's open dialogs as AT-SPI shows them: [{texts, buttons}]."""
    r = subprocess.run([SYSTEM_PYTHON, PROBE, "velqor-server", "show"], env=work.env,
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "the AT-SPI probe failed: " + r.stderr)
    return [json.loads(line) for line in r.stdout.splitlines()]


def wait_dialog(work, server, what, first_text):
    """Waits for the one open dialog whose first text matches `first_text`."""
    found = []

    def shown():
        found[:] = [d for d in dialogs(work) if d["texts"] and
                    re.fullmatch(first_text, d["texts"][0])]
        return found

    wait_for(what, shown, server.proc)
    return found[0]


def press(work, server, button):
    """Presses `button` of the open dialog, then waits until no dialog is open."""
    r = subprocess.run([SYSTEM_PYTHON, PROBE, "velqor-server", "press", button], env=work.env,
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "no dialog button %r to press: %s" % (button, r.stderr))
    wait_for("the dialog closes after %r" % button, lambda: not dialogs(work), server.proc)


def clipboard(work):
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=work.env,
                       capture_output=True, timeout=20)
    return r.stdout.decode(errors="replace")


def check_pin_dialogs(work, server, owner, pin_entry):
    # The PIN the dialog shows pairs a client; "확인" only closes the dialog.
    click(work, owner, pin_entry)
    dialog = wait_dialog(work, server, "the PIN dialog shows", r"PIN: \d{6}")
    # Below the fixed text, the certificate's short form for comparing with the phone.
    fingerprint = [m for m in server.messages()
                   if m.startswith("TLS cert fingerprint sha256=")][0].split("=")[1]
    short = " ".join(fingerprint[i:i + 4] for i in range(0, 16, 4))
    want_text = PIN_TEXT + "\n\n인증서 지문: %s\n휴대폰에 표시된 지문과 같은지 확인하세요." % short
    check(dialog == {"texts": [dialog["texts"][0], want_text],
                     "buttons": ["확인", "취소 (PIN 무효)"]}, "PIN dialog: %s" % dialog)
    pin = dialog["texts"][0].split()[1]
    key_out = work.path("paired-psk")
    rc, out = server.client_run("pair", "--pin", pin, "--out", key_out)
    check(rc == 0, "pairing with the dialog's PIN failed: %s" % out)
    with open(key_out) as f:
        check(f.read().strip() == server.psk_hex(), "the paired key is not the server's")
    press(work, server, "확인")
    print("PIN dialog: its PIN pairs a client")

    # "취소 (PIN 무효)" ends the window at once: the PIN shown is refused.
    click(work, owner, pin_entry)
    dialog = wait_dialog(work, server, "the second PIN dialog shows", r"PIN: \d{6}")
    pin = dialog["texts"][0].split()[1]
    check("pairing=open" in server.ctl("status")[1], "no pairing window behind the dialog")
    press(work, server, "취소 (PIN 무효)")
    rc, out = server.client_run("pair", "--pin", pin, "--out", key_out + "2")
    check(rc == 5 and "noActivePIN" in out, "PIN after its cancel button: %s %s" % (rc, out))
    print("PIN dialog: its cancel button ends the pairing window")


def start_connected_client(work, server):
    """An authenticated client that reads until the server ends its session."""
    proc = work.spawn(server.client_args("dump", "--psk-file", server.psk_file(),
                                         "--seconds", "120"), stdout=subprocess.PIPE,
                      stderr=subprocess.STDOUT, text=True)
    wait_for("the client is authenticated",
             lambda: "authenticated=yes" in server.ctl("status")[1], proc)
    return proc


def check_regeneration(work, server, owner, regen_entry):
    old_hex = server.psk_hex()
    old_key = work.path("old-psk")
    shutil.copy(server.psk_file(), old_key)
    holder = work.spawn(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                        stdin=subprocess.PIPE)
    holder.stdin.write(b"velqor clipboard before")
    holder.stdin.close()
    wait_for("the clipboard holds the text", lambda: clipboard(work) == "velqor clipboard before")
    dump = start_connected_client(work, server)

    # "취소" changes nothing.
    click(work, owner, regen_entry)
    dialog = wait_dialog(work, server, "the regeneration alert shows", "PSK 재생성")
    check(dialog == {"texts": ["PSK 재생성", REGEN_TEXT], "buttons": ["재생성", "취소"]},
          "regeneration alert: %s" % dialog)
    press(work, server, "취소")
    menu_items(work, owner)  # a main-thread round trip: the cancelled action has ended
    check(server.psk_hex() == old_hex, "the key changed after 취소")
    check(dump.poll() is None, "the session ended after 취소")
    check(clipboard(work) == "velqor clipboard before", "the clipboard changed after 취소")
    check(window_id(work, "Velqor 페어링"), "the QR panel closed after 취소")
    print("regeneration cancelled: key, session, clipboard and panel untouched")

    # "재생성" replaces the key and applies it live.
    click(work, owner, regen_entry)
    wait_dialog(work, server, "the regeneration alert shows again", "PSK 재생성")
    press(work, server, "재생성")
    server.wait_for_line("PSK regenerated at %s — applied live" % server.psk_file())
    new_hex = server.psk_hex()
    check(new_hex != old_hex and re.fullmatch(r"[0-9a-f]{64}", new_hex), "key file not replaced")
    out, _ = dump.communicate(timeout=30)
    check("server bye normal (1)" in out, "the connected client was not ended: %r" % out)
    wait_for("the clipboard is empty", lambda: clipboard(work) == "")
    wait_for("the QR panel closes", lambda: not window_id(work, "Velqor 페어링"))
    rc, out = server.client_run("auth", "--psk-file", old_key)
    check(rc == 3, "the old key still authenticates: %s %s" % (rc, out))
    rc, out = server.client_run("auth", "--psk-file", server.psk_file())
    check(rc == 0, "the new key is refused: %s" % out)
    rc, url, _ = server.ctl("pairing-url")
    check("&psk=%s" % new_hex in url, "the pairing URL lacks the new key: %s" % url)
    print("regeneration confirmed: new key in the file, session ended, clipboard empty, "
          "panel closed")

    # A key that cannot be written: a dialog says so, the server keeps its key.
    kept = work.path("kept-psk")
    shutil.copy(server.psk_file(), kept)
    os.remove(server.psk_file())
    os.mkdir(server.psk_file())  # nothing can be renamed over a folder
    click(work, owner, regen_entry)
    wait_dialog(work, server, "the regeneration alert shows a third time", "PSK 재생성")
    press_only = subprocess.run([SYSTEM_PYTHON, PROBE, "velqor-server", "press", "재생성"],
                                env=work.env, capture_output=True, text=True, timeout=60)
    check(press_only.returncode == 0, "no 재생성 button: " + press_only.stderr)
    dialog = wait_dialog(work, server, "the failure dialog shows", "PSK 재생성 실패")
    check(dialog["buttons"] == ["확인"] and
          dialog["texts"][1].startswith("ERROR: failed to write psk at " + server.psk_file()) and
          dialog["texts"][1].endswith("\n\n기존 PSK 가 계속 사용됩니다."),
          "failure dialog: %s" % dialog)
    press(work, server, "확인")
    check(server.proc.poll() is None, "the server ended after a failed regeneration")
    rc, out = server.client_run("auth", "--psk-file", kept)
    check(rc == 0, "the old key no longer works after a failed regeneration: %s" % out)
    os.rmdir(server.psk_file())
    print("regeneration failed: reported in a dialog, the old key stays in use")


def main(work, server_bin, client_bin):
    missing = missing_tools("Xvfb", "dbus-daemon", "gdbus", "trayer", "xwininfo", "import",
                            "convert", "zbarimg", "xclip", "xdotool", LAUNCHER, SYSTEM_PYTHON)
    if missing:
        print("SKIP:", " ".join(missing), "not installed")
        return SKIP
    work.start_xvfb("800x600")
    start_session_bus(work)
    for name in ("NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"):
        work.env.pop(name, None)
    work.spawn([LAUNCHER, "--launch-immediately"], log_name="at-spi-bus.log")
    work.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                "200", "--heighttype", "pixel", "--height", "32", "--transparent", "false"],
               log_name="trayer.log")
    wait_for("the tray is up", lambda: window_id(work, "panel"), limit=20)
    # No file manager answers on this bus: the key's folder goes to xdg-open.
    opened = work.path("xdg-open.args")
    bin_dir = work.path("bin")
    os.makedirs(bin_dir)
    opener = os.path.join(bin_dir, "xdg-open")
    with open(opener, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.part" && mv "%s.part" "%s"\n'
                % (opened, opened, opened))
    os.chmod(opener, 0o755)
    work.env["PATH"] = bin_dir + os.pathsep + work.env.get("PATH", os.defpath)
    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern", "--width", "320", "--height", "180", "--fps", "10")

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

    check_pin_dialogs(work, server, owner, ids[2])

    # The key equivalents the menu shows act in the open menu, as Return on the entry would.
    menu_key(work, server, "p")
    wait_dialog(work, server, "Ctrl+P in the menu shows the PIN dialog", r"PIN: \d{6}")
    check(not open_menu_window(work), "the menu stayed open after Ctrl+P")
    press(work, server, "취소 (PIN 무효)")
    print("Ctrl+P in the open menu starts PIN pairing")

    # The QR entry shows the panel; its picture is the pairing URL.
    rc, url, _ = server.ctl("pairing-url")
    url = url.strip()
    click(work, owner, ids[4])
    panel = wait_for("the QR panel shows", lambda: window_id(work, "Velqor 페어링"), server.proc)
    read = None

    def qr_read():
        # Mapped is not yet drawn: the picture is read until it holds a code.
        nonlocal read
        _, shot = dark_fraction(work, panel)
        read = subprocess.run(["zbarimg", "--raw", "-q", shot], capture_output=True, text=True,
                              timeout=30).stdout
        return read

    wait_for("the QR panel's code reads", qr_read, server.proc)
    check(read == url + "\n", "zbarimg read %r, want %r" % (read, url))
    print("QR panel decodes to the pairing URL")

    # Screen readers name the icon as the menu bar item.
    rc, out = gdbus(work, "--dest", owner, "--object-path", ITEM_PATH, "--method",
                    "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                    "IconAccessibleDesc")
    check(rc == 0 and "'Velqor Pairing'" in out, "icon description: %s" % out)

    click(work, owner, ids[9])
    wait_for("the key's folder is opened", lambda: os.path.exists(opened), server.proc)
    with open(opened) as f:
        folder = f.read()
    check(folder == os.path.dirname(server.psk_file()) + "\n", "xdg-open got %r" % folder)
    print("the icon is described; the key's folder opens through xdg-open")

    check_regeneration(work, server, owner, ids[8])
    # Ctrl+Q is the quit entry: the server ends the normal way.
    menu_key(work, server, "q")
    wait_for("the server ends after Ctrl+Q", lambda: server.proc.poll() is not None)
    rc = server.proc.returncode
    check(rc == 0, "the server did not end cleanly after Ctrl+Q (%s)" % rc)
    print("Ctrl+Q in the open menu ends the server")
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(run(main, sys.argv[1], sys.argv[2]))
