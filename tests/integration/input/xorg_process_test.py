#!/usr/bin/env python3
"""Process test of the privacy mode under Xorg with the dummy video driver (the
only test X server with usable gamma ramps): PRIVACY_MODE on darkens every
output ("Brightness: 0.0" in `xrandr --verbose`) while the framebuffer keeps
its content; off, the end of the session, SIGTERM of the server, and a new
start after SIGKILL each bring the ramps back. Then, with two RandR monitors
side by side and the right one primary, POINTER positions land on the primary.
Usage: xorg_process_test.py SERVER CLIENT XORG_CONF"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import no_skip  # noqa: E402
PAINT = (0x20, 0x80, 0xC0)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise Failure("timed out waiting for " + what)


def start_xorg(work, conf):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xorg", "-displayfd", str(write_fd), "-config", conf, "-nolisten",
                             "tcp", "-noreset", "-logfile", os.path.join(work, "xorg.log")],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    end = time.time() + 30
    while not number.endswith(b"\n") and time.time() < end:
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    check(number.strip(), "Xorg did not report a display")
    return proc, ":" + number.decode().strip()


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


def centre_pixel(env, work):
    r = subprocess.run(["convert", "x:root", "-crop", "1x1+960+540", "-depth", "8", "txt:-"],
                       env=env, capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, "convert x:root: " + r.stderr)
    return r.stdout.splitlines()[-1].split()[2]  # "#2080C0"


class Run:
    def __init__(self, server_bin, client_bin, env, work):
        self.server_bin, self.client_bin, self.env, self.work = server_bin, client_bin, env, work
        self.log_path = os.path.join(work, "server.log")
        self.server = None

    def start_server(self):
        self.port = free_port()
        self.log_mark = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        self.server = subprocess.Popen([self.server_bin, "--port", str(self.port),
                                        "--test-pattern"], env=self.env,
                                       stdout=subprocess.DEVNULL,
                                       stderr=open(self.log_path, "ab"))
        wait_for(lambda: "local control on " in self.log(), 30, "the server to start")

    def log(self):
        with open(self.log_path, errors="replace") as f:
            f.seek(self.log_mark)
            return f.read()

    def client(self, *options, wait=0.5):
        return subprocess.Popen(
            [self.client_bin, "send", "--host", "127.0.0.1", "--port", str(self.port),
             "--psk-file", os.path.join(self.env["HOME"], ".velqor-psk"), "--wait", str(wait),
             *options], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)


def xrandr(env, *args):
    r = subprocess.run(["xrandr", *args], env=env, capture_output=True, text=True, timeout=20)
    check(r.returncode == 0, "xrandr %s: %s" % (" ".join(args), r.stderr))


def mouse(env):
    r = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=env,
                       capture_output=True, text=True, timeout=10)
    values = dict(l.split("=", 1) for l in r.stdout.split() if "=" in l)
    return int(values["X"]), int(values["Y"])


def check_two_monitors(run, env):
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
            run.client("--pointer", arg, wait=0.2).wait(timeout=30)
        check(mouse(env) == want, "pointer %s is at %s, not %s" % (arg, mouse(env), want))
    print("two monitors, pointer on the primary: ok")


def main(server_bin, client_bin, conf):
    for tool in ("Xorg", "xrandr", "convert", "display", "xdotool"):
        if not shutil.which(tool):
            print("SKIP:", tool, "is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="vq-privacy-")
    home, runtime = os.path.join(work, "home"), os.path.join(work, "run")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    procs = []
    run = None
    try:
        xorg, display = start_xorg(work, conf)
        procs.append(xorg)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, DISPLAY=display)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "PULSE_SERVER"):
            env.pop(name, None)
        image = os.path.join(work, "paint.png")
        subprocess.run(["convert", "-size", "1920x1080", "xc:#%02x%02x%02x" % PAINT, image],
                       check=True, timeout=30)
        subprocess.run(["display", "-window", "root", image], env=env, capture_output=True,
                       timeout=30)
        painted = centre_pixel(env, work)
        check(painted.upper() == "#%02X%02X%02X" % PAINT, "root shows %s" % painted)
        check(bright(env), "outputs are not at full brightness before: %s" % brightness(env))

        run = Run(server_bin, client_bin, env, work)
        run.start_server()
        procs.append(run.server)

        # On, then off within one session.
        c = run.client("--privacy", "on", "--pause", "3", "--privacy", "off", wait=3)
        wait_for(lambda: dark(env), 10, "dark outputs (%s)" % brightness(env))
        check(centre_pixel(env, work) == painted, "the framebuffer lost its content")
        wait_for(lambda: bright(env), 10, "outputs back after off")
        c.wait(timeout=30)
        log = run.log()
        check("privacy overlay enabled screens=1" in log, "no enabled line:\n" + log)
        check("privacy overlay disabled" in log, "no disabled line")
        print("on and off: ok (%s while on)" % painted)

        # The end of the session.
        c = run.client("--privacy", "on", wait=2)
        wait_for(lambda: dark(env), 10, "dark outputs")
        c.wait(timeout=30)
        wait_for(lambda: bright(env), 10, "outputs back after the session")
        print("session end: ok")

        # SIGTERM of the server.
        c = run.client("--privacy", "on", wait=30)
        wait_for(lambda: dark(env), 10, "dark outputs")
        run.server.send_signal(signal.SIGTERM)
        check(run.server.wait(timeout=30) == 0, "server exit status")
        wait_for(lambda: bright(env), 5, "outputs back after SIGTERM")
        c.wait(timeout=30)
        print("SIGTERM: ok")

        # SIGKILL leaves them dark; the next start restores them.
        run.start_server()
        procs.append(run.server)
        c = run.client("--privacy", "on", wait=30)
        wait_for(lambda: dark(env), 10, "dark outputs")
        run.server.send_signal(signal.SIGKILL)
        run.server.wait(timeout=30)
        c.wait(timeout=30)
        time.sleep(0.5)
        check(dark(env), "outputs came back without a restore")
        run.start_server()
        procs.append(run.server)
        wait_for(lambda: bright(env), 10, "outputs restored at the next start")
        check("privacy: gamma ramps of an earlier run restored" in run.log(), "no recovery line")
        print("SIGKILL and restart: ok")
        check_two_monitors(run, env)
        print("PASS")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        if run and os.path.exists(run.log_path):
            print(open(run.log_path, errors="replace").read())
        return 1
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    # Progress lines as they happen, in order with anything a crash prints.
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(no_skip(main(sys.argv[1], sys.argv[2], sys.argv[3])))
