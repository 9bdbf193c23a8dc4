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
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "integration"))
from vqtest import RssSampler, Server, Workspace  # noqa: E402


def one_round(args, work):
    server = Server(work, args.server, args.client).start(
        "--test-pattern", "--width", str(args.width), "--height", str(args.height), "--fps",
        str(args.fps), "--bitrate", str(args.bitrate))
    sampler = RssSampler(server.proc.pid)
    sampler.start()
    pause_at, seconds = 3, 3 + args.pause + 4
    client = work.spawn(
        server.client_command("stream", "--seconds", str(seconds), "--video",
                              work.path("stream.h264"), "--pause-reading",
                              "%g@%d" % (args.pause, pause_at), answer_wait=None),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    paused = None
    out = []
    for line in client.stdout:
        out.append(line)
        if line.startswith("paused reading"):
            paused = time.monotonic()
    client.wait(timeout=60)
    sampler.stop()
    text = "".join(out)
    base = max(kb for t, kb in sampler.samples if t <= paused)
    peak = max(kb for t, kb in sampler.samples if t >= paused)
    pong = re.search(r"pong after resume ms=([0-9.]+)", text)
    fresh = re.search(r"fresh video after resume ms=([0-9.]+)", text)
    drops = re.findall(r"slow reader: .*", server.log())
    return (peak - base, float(pong.group(1)) if pong else None,
            float(fresh.group(1)) if fresh else None, drops)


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
        work = Workspace(prefix="vq-recovery-")
        try:
            g, pong, f, drops = one_round(args, work)
        finally:
            work.close()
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
