#!/usr/bin/env python3
"""The server's CPU per streamed second: runs velqor-server with the test pattern
and `velqor-client stream` for N seconds, and reads the server's utime+stime from
/proc/<pid>/stat right before and right after the stream. Run by hand, not a test.

Usage: stream_cpu.py SERVER CLIENT [--seconds N] [--width W] [--height H] [--fps F]
                     [--bitrate B]"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "integration"))
from vqtest import Server, cpu_seconds, run  # noqa: E402


def bench(work, a):
    server = Server(work, a.server, a.client).start(
        "--test-pattern", "--width", str(a.width), "--height", str(a.height), "--fps",
        str(a.fps), "--bitrate", str(a.bitrate))
    time.sleep(0.5)  # let start-up work settle
    pid = server.proc.pid
    idle_start = cpu_seconds(pid)
    time.sleep(1.0)
    idle = cpu_seconds(pid) - idle_start

    before = cpu_seconds(pid)
    wall = time.monotonic()
    r = subprocess.run(
        server.client_command("stream", "--seconds", str(a.seconds), "--video",
                              work.path("bench.h264")),
        env=work.env, capture_output=True, text=True)
    wall = time.monotonic() - wall
    used = cpu_seconds(pid) - before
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("client")
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--width", type=int, default=1920)
    p.add_argument("--height", type=int, default=1080)
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--bitrate", type=int, default=8000000)
    sys.exit(run(bench, p.parse_args()))


if __name__ == "__main__":
    main()
