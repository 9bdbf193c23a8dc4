#!/usr/bin/env python3
"""Process test of the privacy mode under Xorg with the dummy video driver (the
only test X server with usable gamma ramps): PRIVACY_MODE on darkens every
output ("Brightness: 0.0" in `xrandr --verbose`) while the framebuffer keeps
its content; off, the end of the session, SIGTERM of the server, and a new
start after SIGKILL each bring the ramps back. Then, with two RandR monitors
side by side and the right one primary, POINTER positions land on the primary.
Then the display the phone sees: a 4:3 monitor beside the main one, chosen
with DISPLAY_SELECT, streams letterboxed (black bars, not stretched), taps
land where its picture shows them (bars to the nearest edge), and when it is
removed while shown the stream falls back to the primary with DISPLAY_INFO.
Usage: xorg_process_test.py SERVER CLIENT XORG_CONF"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import (SKIP, Server, check, decoded_luma, missing_tools, run,  # noqa: E402
                    wait_for)

PAINT = (0x20, 0x80, 0xC0)


def brightness(env):
    r = subprocess.run(["xrandr", "--verbose"], env=env, capture_output=True, text=True,
                       timeout=20)
    return [float(l.split(":", 1)[1]) for l in r.stdout.splitlines()
            if l.strip().startswith("Brightness:")]


def dark(env):
    values = brightness(env)
    return bool(values) and all(v == 0.0 for v in values)


def bright(env):
    values = brightness(env)
    return bool(values) and all(v == 1.0 for v in values)


def centre_pixel(env):
    r = subprocess.run(["convert", "x:root", "-crop", "1x1+960+540", "-depth", "8", "txt:-"],
                       env=env, capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, "convert x:root: " + r.stderr)
    return r.stdout.splitlines()[-1].split()[2]  # "#2080C0"


class Run:
    """The server of the moment (each start a new one, with its own port and
    log) and clients sending to it."""

    def __init__(self, server_bin, client_bin, work):
        self.server_bin, self.client_bin, self.work = server_bin, client_bin, work
        self.starts = 0
        self.server = None

    def start_server(self):
        self.starts += 1
        self.server = Server(self.work, self.server_bin, self.client_bin,
                             log_name="server-%d.log" % self.starts).start("--test-pattern")

    def log(self):
        return self.server.log()

    def client(self, *options, wait=0.5):
        return self.work.spawn(self.server.client_command("send", "--wait", str(wait), *options,
                                                          answer_wait=None),
                               stderr=subprocess.PIPE, text=True)


def xrandr(env, *args):
    r = subprocess.run(["xrandr", *args], env=env, capture_output=True, text=True, timeout=20)
    check(r.returncode == 0, "xrandr %s: %s" % (" ".join(args), r.stderr))


def mouse(env):
    r = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=env,
                       capture_output=True, text=True, timeout=10)
    values = dict(l.split("=", 1) for l in r.stdout.split() if "=" in l)
    return int(values["X"]), int(values["Y"])


def check_two_monitors(rig, env):
    # One output over the whole width (the server keeps the pointer on areas
    # an output shows), split into two monitors.
    xrandr(env, "--newmode", "3840x1080", "346.00", "3840", "4104", "4512", "5184", "1080",
           "1083", "1093", "1112", "-hsync", "+vsync")
    xrandr(env, "--addmode", "DUMMY0", "3840x1080")
    xrandr(env, "--output", "DUMMY0", "--mode", "3840x1080")
    xrandr(env, "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "DUMMY0")
    xrandr(env, "--setmonitor", "*RIGHT", "1920/508x1080/286+1920+0", "none")
    cases = [("0,0", (1920, 0)), ("1,1", (3839, 1079)), ("0.5,0.5", (2880, 540)),
             ("1.05,0", (3839, 0))]
    for arg, want in cases:
        # The server reads the layout about once a second: repeat until it has.
        end = time.time() + 15
        while mouse(env) != want and time.time() < end:
            rig.client("--pointer", arg, wait=0.2).wait(timeout=30)
        check(mouse(env) == want, "pointer %s is at %s, not %s" % (arg, mouse(env), want))
    print("two monitors, pointer on the primary: ok")


BLUE, GREEN = (0x20, 0x40, 0xC0), (0x20, 0xC0, 0x40)
# 1440x1080 at x=1920 in a 1920x1080 stream: 240 px of black on each side.
RIGHT_4_3 = (1920, 0, 1440, 1080)


def luma(rgb):
    r, g, b = rgb
    return 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255


def last_luma(video, work):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", video],
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and r.stdout.strip().isdigit(), "ffprobe: " + r.stderr)
    return decoded_luma(video, int(r.stdout) - 1, 1920, 1080, work.dir)


def check_shown_display(work, server_bin, client_bin, env):
    xrandr(env, "--delmonitor", "LEFT")
    xrandr(env, "--delmonitor", "RIGHT")
    # MAIN takes the output, so the X server lists no monitor of its own for it.
    xrandr(env, "--setmonitor", "*MAIN", "1920/508x1080/286+0+0", "DUMMY0")
    x, y, w, h = RIGHT_4_3
    xrandr(env, "--setmonitor", "SIDE", "%d/381x%d/286+%d+%d" % (w, h, x, y), "none")
    image = work.path("two.png")
    subprocess.run(["convert", "-size", "3840x1080", "xc:#%02x%02x%02x" % BLUE, "-fill",
                    "#%02x%02x%02x" % GREEN, "-draw",
                    "rectangle %d,%d %d,%d" % (x, y, x + w - 1, y + h - 1), image],
                   check=True, timeout=30)
    subprocess.run(["display", "-window", "root", image], env=env, capture_output=True,
                   timeout=30)
    server = Server(work, server_bin, client_bin, log_name="server-shown.log")
    server.start("--width", "1920", "--height", "1080", "--fps", "10")

    # Taps after DISPLAY_SELECT 1, each in a session of its own (a session
    # starts on the primary): fractions of the 1920x1080 picture.
    cases = [("0.5,0.5", (x + 720, 540)), ("0.25,0.5", (x + 240, 540)),
             ("0.05,0.2", (x, 216)), ("1,1", (x + w - 1, h - 1))]
    for arg, want in cases:
        r = subprocess.run(server.client_command("send", "--type", "0x2b",
                                                 "--payload", "01", "--pause", "3",
                                                 "--pointer", arg, "--wait", "0.5"),
                           env=env, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "send: " + r.stdout + r.stderr)
        check(mouse(env) == want, "tap %s on the 4:3 display is at %s, not %s"
              % (arg, mouse(env), want))
    print("taps on the display shown, through its letterbox: ok")

    # Its picture keeps its shape.
    video = work.path("shown.h264")
    server.client_ok("stream", "--seconds", "4", "--video", video, "--display-select", "1@0.5")
    side = last_luma(video, work)
    for px, want in ((100, 16), (960, luma(GREEN)), (1800, 16)):
        got = side[540 * 1920 + px]
        check(abs(got - want) < 8, "x=%d of the 4:3 display's picture has luma %d, not %d"
              % (px, got, want))

    # Removed while shown: the primary follows, and the client is told.
    video = work.path("gone.h264")
    client = work.spawn(server.client_command("stream", "--seconds", "7", "--video", video,
                                              "--display-select", "1@0.5", answer_wait=None),
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    server.wait_for_line("displaySelect \u2192 1")
    time.sleep(1)
    xrandr(env, "--delmonitor", "SIDE")
    out, _ = client.communicate(timeout=60)
    check(client.returncode == 0, "stream: " + out)
    check("event displayInfo count=2 index=1" in out, "no DISPLAY_INFO for the selection:\n" + out)
    check("event displayInfo count=1 index=0" in out, "no DISPLAY_INFO after removal:\n" + out)
    check("capture shows the primary display instead" in server.log(),
          "no fallback line:\n" + server.log())
    last = last_luma(video, work)
    check(abs(last[540 * 1920 + 960] - luma(BLUE)) < 8, "the last frame is not the primary's")
    print("letterboxed 4:3 picture, fallback to the primary when it goes: ok")


def main(work, server_bin, client_bin, conf):
    missing = missing_tools("Xorg", "xrandr", "convert", "display", "xdotool", "ffmpeg")
    if missing:
        print("SKIP:", missing[0], "is not installed")
        return SKIP
    work.start_x_server(["Xorg", "-config", conf, "-nolisten", "tcp", "-noreset", "-logfile",
                         work.path("xorg.log")])
    env = work.env
    image = work.path("paint.png")
    subprocess.run(["convert", "-size", "1920x1080", "xc:#%02x%02x%02x" % PAINT, image],
                   check=True, timeout=30)
    subprocess.run(["display", "-window", "root", image], env=env, capture_output=True,
                   timeout=30)
    painted = centre_pixel(env)
    check(painted.upper() == "#%02X%02X%02X" % PAINT, "root shows %s" % painted)
    check(bright(env), "outputs are not at full brightness before: %s" % brightness(env))

    rig = Run(server_bin, client_bin, work)
    rig.start_server()

    # On, then off within one session.
    c = rig.client("--privacy", "on", "--pause", "3", "--privacy", "off", wait=3)
    wait_for("dark outputs (%s)" % brightness(env), lambda: dark(env), limit=10)
    check(centre_pixel(env) == painted, "the framebuffer lost its content")
    wait_for("outputs back after off", lambda: bright(env), limit=10)
    c.wait(timeout=30)
    log = rig.log()
    check("privacy overlay enabled screens=1" in log, "no enabled line:\n" + log)
    check("privacy overlay disabled" in log, "no disabled line")
    print("on and off: ok (%s while on)" % painted)

    # The end of the session.
    c = rig.client("--privacy", "on", wait=2)
    wait_for("dark outputs", lambda: dark(env), limit=10)
    c.wait(timeout=30)
    wait_for("outputs back after the session", lambda: bright(env), limit=10)
    print("session end: ok")

    # SIGTERM of the server.
    c = rig.client("--privacy", "on", wait=30)
    wait_for("dark outputs", lambda: dark(env), limit=10)
    rig.server.proc.send_signal(signal.SIGTERM)
    check(rig.server.proc.wait(timeout=30) == 0, "server exit status")
    wait_for("outputs back after SIGTERM", lambda: bright(env), limit=5)
    c.wait(timeout=30)
    print("SIGTERM: ok")

    # SIGKILL leaves them dark; the next start restores them.
    rig.start_server()
    c = rig.client("--privacy", "on", wait=30)
    wait_for("dark outputs", lambda: dark(env), limit=10)
    rig.server.proc.send_signal(signal.SIGKILL)
    rig.server.proc.wait(timeout=30)
    c.wait(timeout=30)
    time.sleep(0.5)
    check(dark(env), "outputs came back without a restore")
    rig.start_server()
    wait_for("outputs restored at the next start", lambda: bright(env), limit=10)
    check("privacy: gamma ramps of an earlier run restored" in rig.log(), "no recovery line")
    print("SIGKILL and restart: ok")
    check_two_monitors(rig, env)
    rig.server.proc.send_signal(signal.SIGTERM)
    rig.server.proc.wait(timeout=30)
    check_shown_display(work, server_bin, client_bin, env)
    print("PASS")
    return 0


if __name__ == "__main__":
    # Progress lines as they happen, in order with anything a crash prints.
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(run(main, sys.argv[1], sys.argv[2], sys.argv[3]))
