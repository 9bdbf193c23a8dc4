#!/usr/bin/env python3
"""The guide's picture script (scripts/make-guide-pictures.py) run against the
built server into a temporary folder: every picture is made, each is a drawn
window (many colours, some dark text on a light ground, not a blank or black
screen), small (a palette PNG without metadata), and the pictures committed in
docs/images are of the same kind and height, so they come from the script too.
Usage: guide_pictures_test.py SOURCE_DIR SERVER CLIENT"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, check, missing_tools, run  # noqa: E402

# name, smallest width and height of the window it shows
PICTURES = [
    ("tray-menu.png", 150, 150),
    ("pin-window.png", 300, 120),
    ("qr-panel.png", 300, 300),
    ("session-notification.png", 250, 80),
]
NOTIFICATION_DAEMON = "/usr/lib/notification-daemon/notification-daemon"


def measure(path):
    """(width, height, colours, dark fraction, PNG colour type, text chunks)."""
    r = subprocess.run(["identify", "-format",
                        "%w %h %k %[png:IHDR.color-type-orig]\n", path],
                       capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, "identify %s: %s" % (path, r.stderr))
    w, h, k, colour_type = r.stdout.split()
    dark = subprocess.run(["convert", path, "-colorspace", "gray", "-threshold", "50%",
                           "-negate", "-format", "%[fx:mean]", "info:"], capture_output=True,
                          text=True, timeout=30).stdout
    with open(path, "rb") as f:
        data = f.read()
    chunks = [c for c in (b"tEXt", b"zTXt", b"iTXt", b"tIME") if c in data]
    return int(w), int(h), int(k), float(dark), colour_type, chunks


def check_picture(path, min_w, min_h):
    check(os.path.isfile(path) and os.path.getsize(path) > 0, "%s missing or empty" % path)
    w, h, colours, dark, colour_type, chunks = measure(path)
    name = os.path.basename(path)
    print("%s: %dx%d, %d colours, %.1f%% dark, %d bytes" % (name, w, h, colours, dark * 100,
                                                            os.path.getsize(path)))
    check(w >= min_w and h >= min_h, "%s is %dx%d: not the whole window" % (name, w, h))
    check(colours >= 16, "%s has %d colours: nothing drawn" % (name, colours))
    check(0.01 < dark < 0.6, "%s is %.2f dark: a blank or black screen" % (name, dark))
    check(colour_type == "3", "%s is not a palette PNG (colour type %s)" % (name, colour_type))
    check(not chunks, "%s keeps metadata %s" % (name, chunks))
    check(os.path.getsize(path) < 40000, "%s is %d bytes" % (name, os.path.getsize(path)))
    return h


def main(work, source_dir, server_bin, client_bin):
    missing = missing_tools("Xvfb", "trayer", "xdotool", "import", "identify",
                            NOTIFICATION_DAEMON)
    if missing:
        print("SKIP:", " ".join(missing), "not installed")
        return SKIP
    out = work.path("pictures")
    script = os.path.join(source_dir, "scripts", "make-guide-pictures.py")
    r = subprocess.run([sys.executable, script, server_bin, client_bin, out], env=work.env,
                       capture_output=True, text=True, timeout=240)
    print(r.stdout, end="")
    check(r.returncode == 0, "the picture script failed (%d):\n%s" % (r.returncode, r.stderr))
    check(sorted(os.listdir(out)) == sorted(p[0] for p in PICTURES),
          "the script made %s" % sorted(os.listdir(out)))
    for name, min_w, min_h in PICTURES:
        made = check_picture(os.path.join(out, name), min_w, min_h)
        committed = check_picture(os.path.join(source_dir, "docs", "images", name), min_w, min_h)
        check(made == committed, "docs/images/%s is %d high, the script makes %d"
              % (name, committed, made))
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(run(main, *sys.argv[1:]))
