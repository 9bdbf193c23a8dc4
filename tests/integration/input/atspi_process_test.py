#!/usr/bin/env python3
"""Process test of the cursor-shape lookup over AT-SPI: on a private Xvfb with
a private session bus and accessibility bus, a GTK window holds an entry and a
button; POINTER over them gives CURSOR_SHAPE iBeam and pointingHand. With the
window's process stopped (a hung application) frames and PONGs keep coming.
Of two full-screen windows, the shape is the top one's. Without an
accessibility bus every shape is arrow.
Usage: atspi_process_test.py SERVER CLIENT WINDOW_SCRIPT"""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Server, check, missing_tools, run, stop_process  # noqa: E402

W, H = 1280, 720
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
GTK_PYTHON = "/usr/bin/python3"


def start_server(work, server_bin, client_bin, name):
    return Server(work, server_bin, client_bin, log_name=name + ".log").start(
        "--test-pattern", "--fps", "10", "--width", "320", "--height", "180")


def session(server, *options, wait=0.5):
    return server.client_ok("send", "--wait", str(wait), *options)


def shapes(output):
    return re.findall(r"type=cursorShape .* shape=(\w+)", output)


def open_window(work, window_script, *widgets):
    """A full-screen GTK window (both widgets, or the one named) once it has
    drawn; its process and the screen share of each widget's centre."""
    window = work.spawn([GTK_PYTHON, window_script, str(W), str(H), *widgets],
                        stdout=subprocess.PIPE, text=True)
    places = {}
    for line in window.stdout:
        parts = line.split()
        if parts[0] == "ready":
            break
        places[parts[0]] = (int(parts[1]) / W, int(parts[2]) / H)
    return window, places


# Two full-screen windows, the second mapped once the first has drawn: with no
# window manager, X stacks a newly mapped window on top. The bottom one starts
# first, so it comes first in the accessibility registry too.
STACKING = [
    # (bottom window, top window, shape over the middle of the screen)
    ("entry", "button", "pointingHand"),
    ("button", "entry", "iBeam"),
]


def main(work, server_bin, client_bin, window_script):
    missing = missing_tools("Xvfb", "dbus-daemon", LAUNCHER, GTK_PYTHON)
    if missing:
        print("SKIP:", missing[0], "is not installed")
        return SKIP
    work.start_xvfb("%dx%d" % (W, H))
    env = work.env
    for name in ("DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"):
        env.pop(name, None)

    # No accessibility bus (no session bus at all): every shape is arrow.
    bare = start_server(work, server_bin, client_bin, "bare")
    out = session(bare, "--pointer", "0.5,0.25", "--pause", "1.5", "--pointer", "0.5,0.75",
                  "--pause", "1.5")
    check(shapes(out) == ["arrow"], "without a bus: shapes %s" % shapes(out))
    bare.stop(timeout=30)
    print("no accessibility bus: arrow only: ok")

    bus = work.spawn(["dbus-daemon", "--session", "--nofork", "--print-address"],
                     stdout=subprocess.PIPE, text=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    work.spawn([LAUNCHER, "--launch-immediately"])
    window, places = open_window(work, window_script)
    check(set(places) == {"entry", "button"}, "the window reported %s" % places)

    server = start_server(work, server_bin, client_bin, "server")
    out = session(server,
                  "--pointer", "%.4f,%.4f" % places["entry"], "--pause", "4",
                  "--pointer", "%.4f,%.4f" % places["button"], "--pause", "4")
    # Some lookups still fail now and then (libatspi drops an object between
    # lookups), which shows as an arrow in between; the shapes themselves
    # must come, in order, and nothing but these three may appear.
    got = shapes(out)
    check(got[:1] == ["arrow"] and "iBeam" in got and "pointingHand" in got and
          got.index("iBeam") < got.index("pointingHand") and
          set(got) <= {"arrow", "iBeam", "pointingHand"},
          "over the entry and the button: shapes %s" % got)
    if got != ["arrow", "iBeam", "pointingHand"]:
        print("note: failed lookups in between: %s" % got)
    print("entry iBeam, button pointingHand: ok")

    # A hung application under the pointer.
    window.send_signal(signal.SIGSTOP)
    try:
        start = time.time()
        out = session(server, "--pointer", "%.4f,%.4f" % places["entry"],
                      "--pause", "1", "--type", "ping", "--pause", "1", "--type", "ping",
                      "--pause", "1", "--pointer", "%.4f,%.4f" % places["button"],
                      "--pause", "1", "--type", "ping")
        took = time.time() - start
    finally:
        window.send_signal(signal.SIGCONT)
    pongs = out.count("type=pong")
    videos = out.count("type=video ")
    print("with the window stopped: %d PONGs, %d video frames in %.1f s" %
          (pongs, videos, took))
    check(pongs == 3, "PONGs with the window stopped: %d" % pongs)
    check(videos >= 20, "only %d video frames with the window stopped" % videos)
    # The client said goodbye itself: the server had not ended the session.
    check("bye sent normal" in out, "the server ended the session:\n" + out[-2000:])
    print("hung accessibility peer: frames and PONGs go on: ok")

    stop_process(window)
    for bottom, top, want in STACKING:
        under, _ = open_window(work, window_script, bottom)
        over, places = open_window(work, window_script, top)
        got = shapes(session(server, "--pointer", "%.4f,%.4f" % places[top], "--pause", "4"))
        check(want in got and set(got) <= {"arrow", want},
              "%s window over %s window: shapes %s" % (top, bottom, got))
        stop_process(over)
        stop_process(under)
        print("%s window over %s window: %s: ok" % (top, bottom, want))
    print("PASS")
    return 0


if __name__ == "__main__":
    # Progress lines as they happen, in order with anything a crash prints.
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(run(main, sys.argv[1], sys.argv[2], sys.argv[3]))
