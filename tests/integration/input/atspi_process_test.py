#!/usr/bin/env python3
"""Process test of the cursor-shape lookup over AT-SPI: on a private Xvfb with
a private session bus and accessibility bus, a GTK window holds an entry and a
button; POINTER over them gives CURSOR_SHAPE iBeam and pointingHand. With the
window's process stopped (a hung application) frames and PONGs keep coming.
Without an accessibility bus every shape is arrow.
Usage: atspi_process_test.py SERVER CLIENT WINDOW_SCRIPT"""

import os
import re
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
W, H = 1280, 720
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
GTK_PYTHON = "/usr/bin/python3"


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
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def start_xvfb(work):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                             "%dx%dx24" % (W, H), "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "xvfb.log"), "wb"))
    os.close(write_fd)
    number = b""
    end = time.time() + 20
    while not number.endswith(b"\n") and time.time() < end:
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    check(number.strip(), "Xvfb did not report a display")
    return proc, ":" + number.decode().strip()


class Server:
    def __init__(self, server_bin, env, work, name):
        self.port = free_port()
        self.log_path = os.path.join(work, name + ".log")
        self.proc = subprocess.Popen([server_bin, "--port", str(self.port), "--test-pattern",
                                      "--fps", "10", "--width", "320", "--height", "180"],
                                     env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(self.log_path, "wb"))
        wait_for(lambda: "local control on " in self.log(), 30, "the server to start")

    def log(self):
        return open(self.log_path, errors="replace").read()


def session(client_bin, server, env, *options, wait=0.5):
    r = subprocess.run([client_bin, "send", "--host", "127.0.0.1", "--port", str(server.port),
                        "--psk-file", os.path.join(env["HOME"], ".velqor-psk"), "--timeout", "10",
                        "--wait", str(wait), *options], env=env, capture_output=True, text=True,
                       timeout=120)
    check(r.returncode == 0, "client failed (%d): %s" % (r.returncode, r.stdout + r.stderr))
    return r.stdout


def shapes(output):
    return re.findall(r"type=cursorShape .* shape=(\w+)", output)


def main(server_bin, client_bin, window_script):
    for tool in ("Xvfb", "dbus-daemon", LAUNCHER, GTK_PYTHON):
        if not shutil.which(tool):
            print("SKIP:", tool, "is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="vq-atspi-")
    home, runtime = os.path.join(work, "home"), os.path.join(work, "run")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    procs = []
    servers = []
    try:
        xvfb, display = start_xvfb(work)
        procs.append(xvfb)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, DISPLAY=display)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "PULSE_SERVER",
                     "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"):
            env.pop(name, None)

        # No accessibility bus (no session bus at all): every shape is arrow.
        bare = Server(server_bin, env, work, "bare")
        servers.append(bare)
        out = session(client_bin, bare, env, "--pointer", "0.5,0.25", "--pause", "1.5",
                      "--pointer", "0.5,0.75", "--pause", "1.5")
        check(shapes(out) == ["arrow"], "without a bus: shapes %s" % shapes(out))
        bare.proc.terminate()
        bare.proc.wait(timeout=30)
        print("no accessibility bus: arrow only: ok")

        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
        procs.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        procs.append(subprocess.Popen([LAUNCHER, "--launch-immediately"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        window = subprocess.Popen([GTK_PYTHON, window_script, str(W), str(H)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(window)
        places = {}
        for line in window.stdout:
            parts = line.split()
            if parts[0] == "ready":
                break
            places[parts[0]] = (int(parts[1]) / W, int(parts[2]) / H)
        check(set(places) == {"entry", "button"}, "the window reported %s" % places)

        server = Server(server_bin, env, work, "server")
        servers.append(server)
        out = session(client_bin, server, env,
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
            out = session(client_bin, server, env, "--pointer", "%.4f,%.4f" % places["entry"],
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
        print("PASS")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        for s in servers:
            print(s.log())
        return 1
    finally:
        for s in servers:
            procs.append(s.proc)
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
