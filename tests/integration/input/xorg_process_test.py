#!/usr/bin/env python3
"""Process test of the privacy mode under Xorg with the dummy video driver (the
only test X server with usable gamma ramps): PRIVACY_MODE on darkens every
output ("Brightness: 0.0" in `xrandr --verbose`) while the framebuffer keeps
its content; off, the end of the session, SIGTERM of the server, and a new
start after SIGKILL each bring the ramps back. Then, with two RandR monitors
side by side and the right one primary, POINTER positions land on the primary.
Usage: xorg_process_test.py SERVER CLIENT XORG_CONF"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Server, check, missing_tools, run, wait_for  # noqa: E402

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


def main(work, server_bin, client_bin, conf):
    missing = missing_tools("Xorg", "xrandr", "convert", "display", "xdotool")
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
    print("PASS")
    return 0


if __name__ == "__main__":
    # Progress lines as they happen, in order with anything a crash prints.
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(run(main, sys.argv[1], sys.argv[2], sys.argv[3]))
