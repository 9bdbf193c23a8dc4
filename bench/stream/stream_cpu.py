#!/usr/bin/env python3
"""The server's CPU per streamed second: runs velqor-server with the test pattern
and `velqor-client stream` for N seconds, and reads the server's utime+stime from
/proc/<pid>/stat right before and right after the stream. Run by hand, not a test.

Usage: stream_cpu.py SERVER CLIENT [--seconds N] [--width W] [--height H] [--fps F]
                     [--bitrate B]"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of the process (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the command: state is field 3, utime 14 and stime 15.
    return (int(fields[11]) + int(fields[12])) / TICKS


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("client")
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--width", type=int, default=1920)
    p.add_argument("--height", type=int, default=1080)
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--bitrate", type=int, default=8000000)
    a = p.parse_args()

    work = tempfile.mkdtemp(prefix="vq-bench-")
    home, runtime = os.path.join(work, "home"), os.path.join(work, "run")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime)
    env.pop("DISPLAY", None)
    port = free_port()
    log_path = os.path.join(work, "server.log")
    server = subprocess.Popen(
        [a.server, "--port", str(port), "--test-pattern", "--width", str(a.width), "--height",
         str(a.height), "--fps", str(a.fps), "--bitrate", str(a.bitrate)],
        env=env, stdout=subprocess.DEVNULL, stderr=open(log_path, "wb"))
    try:
        while "local control on " not in open(log_path, errors="replace").read():
            if server.poll() is not None:
                sys.exit("server exited:\n" + open(log_path, errors="replace").read())
            time.sleep(0.05)
        time.sleep(0.5)  # let start-up work settle
        idle_start = cpu_seconds(server.pid)
        time.sleep(1.0)
        idle = cpu_seconds(server.pid) - idle_start

        before = cpu_seconds(server.pid)
        wall = time.monotonic()
        r = subprocess.run(
            [a.client, "stream", "--host", "127.0.0.1", "--port", str(port), "--psk-file",
             os.path.join(home, ".velqor-psk"), "--seconds", str(a.seconds), "--video",
             os.path.join(work, "bench.h264"), "--timeout", "10"],
            env=env, capture_output=True, text=True)
        wall = time.monotonic() - wall
        used = cpu_seconds(server.pid) - before
        if r.returncode != 0:
            sys.exit("client failed:\n" + r.stdout + r.stderr)
        summary = next((l for l in r.stdout.splitlines() if l.startswith("summary ")), "")
        fps = re.search(r" fps=([0-9.]+)", summary)
        kbps = re.search(r" kbps=([0-9]+)", summary)
        print("stream %dx%d@%d, %d s (wall %.1f s), %s" %
              (a.width, a.height, a.fps, a.seconds, wall, summary))
        print("server idle CPU: %.3f s per second" % idle)
        print("server CPU while streaming: %.2f s in %.1f s = %.3f s per streamed second "
              "(%.0f%% of one core); delivered %s fps at %s kbit/s" %
              (used, a.seconds, used / a.seconds, 100 * used / a.seconds,
               fps.group(1) if fps else "?", kbps.group(1) if kbps else "?"))
    finally:
        server.terminate()
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
