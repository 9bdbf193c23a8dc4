#!/usr/bin/env python3
"""Recovery after a stalled reader: for each round, velqor-server streams its test
pattern, velqor-client stops reading for PAUSE seconds, then sends a PING. Prints per
round the server's RSS growth during the pause, the time from resuming to the PONG and
to the first fresh video frame (under 250 ms old), and the drop line the server logged;
then the medians. Run by hand, not a test.

Usage: slow_reader_recovery.py SERVER CLIENT [--rounds N] [--pause S] [--width W]
                               [--height H] [--fps F] [--bitrate B]"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_round(args, work):
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "run")
    os.makedirs(home, exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime)
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY"):
        env.pop(name, None)
    port = free_port()
    log_path = os.path.join(work, "server.log")
    with open(log_path, "wb") as log:
        server = subprocess.Popen(
            [args.server, "--port", str(port), "--test-pattern", "--width", str(args.width),
             "--height", str(args.height), "--fps", str(args.fps), "--bitrate",
             str(args.bitrate)], env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        end = time.time() + 30
        while "local control on " not in open(log_path, errors="replace").read():
            if server.poll() is not None or time.time() > end:
                raise RuntimeError("server did not start")
            time.sleep(0.05)
        samples, running = [], [True]

        def sample():
            while running[0]:
                samples.append((time.monotonic(), rss_kb(server.pid)))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        pause_at, seconds = 3, 3 + args.pause + 4
        client = subprocess.Popen(
            [args.client, "stream", "--host", "127.0.0.1", "--port", str(port), "--psk-file",
             os.path.join(home, ".velqor-psk"), "--seconds", str(seconds), "--video",
             os.path.join(work, "stream.h264"), "--pause-reading",
             "%g@%d" % (args.pause, pause_at)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        paused = None
        out = []
        for line in client.stdout:
            out.append(line)
            if line.startswith("paused reading"):
                paused = time.monotonic()
        client.wait(timeout=60)
        running[0] = False
        sampler.join()
        text = "".join(out)
        base = max(kb for t, kb in samples if t <= paused)
        peak = max(kb for t, kb in samples if t >= paused)
        pong = re.search(r"pong after resume ms=([0-9.]+)", text)
        fresh = re.search(r"fresh video after resume ms=([0-9.]+)", text)
        drops = re.findall(r"slow reader: .*", open(log_path, errors="replace").read())
        return (peak - base, float(pong.group(1)) if pong else None,
                float(fresh.group(1)) if fresh else None, drops)
    finally:
        server.terminate()
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("client")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--pause", type=float, default=10)
    p.add_argument("--width", type=int, default=1920)
    p.add_argument("--height", type=int, default=1080)
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--bitrate", type=int, default=20000000)
    args = p.parse_args()
    growth, pongs, fresh = [], [], []
    for n in range(args.rounds):
        work = tempfile.mkdtemp(prefix="vq-recovery-")
        try:
            g, pong, f, drops = one_round(args, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print("round %d: rss growth %d kB, pong %s ms, fresh video %s ms, %s" %
              (n + 1, g, pong, f, drops[0] if drops else "no drop line"))
        growth.append(g)
        if pong is not None:
            pongs.append(pong)
        if f is not None:
            fresh.append(f)
    print("median: rss growth %d kB, pong %s ms, fresh video %s ms (%d/%d rounds recovered)" %
          (statistics.median(growth), statistics.median(pongs) if pongs else "n/a",
           statistics.median(fresh) if fresh else "n/a", len(fresh), args.rounds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
