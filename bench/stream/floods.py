#!/usr/bin/env python3
"""Floods from peers that never read: for each flood, velqor-server streams its test
pattern to a viewer, then one attacker floods it for SECONDS, reconnecting whenever the
server ends its connection. Prints per flood the server's RSS before, at its peak and
one second after, the connections the attacker needed, the server's CPU-s/s, the log
lines per second, and the viewer's frame rate while the flood ran (the keyed flood takes
the viewer's place, one authenticated session at a time, so that viewer's rate is left
out). Run by hand, not a test.

  hello    HELLO frames without the key, 1,000 per write, WELCOMEs never read
  ping     PINGs with 1 MiB payloads after authenticating, PONGs never read
  varying  short connections without the key, each announcing a different oversized
           length, so every refusal line differs (the log throttle's case)

Usage: floods.py SERVER CLIENT [--seconds S] [--floods hello,ping,varying] [--fps F]"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration", "server"))
from vqtest import RssSampler, Server, Workspace, cpu_seconds  # noqa: E402
import flood_process_test as floods  # noqa: E402
import log_flood_test as log_flood  # noqa: E402


def one_flood(args, work, kind):
    server = Server(work, args.server, args.client).start(
        "--test-pattern", "--width", "640", "--height", "360", "--fps", str(args.fps))
    proc, times, _ = floods.start_viewer(work, server, args.seconds + 5, "viewer")
    server.wait_for_line("auth OK")
    time.sleep(2)
    sampler = RssSampler(server.proc.pid)
    sampler.start()
    time.sleep(0.5)
    lines_before = len(server.messages())
    cpu_before, started = cpu_seconds(server.proc.pid), time.monotonic()
    until = started + args.seconds
    connections = 0
    if kind == "varying":
        sent = []
        threads = [threading.Thread(target=log_flood.flood, args=(
            server.port, time.time() + args.seconds, log_flood.PRE_AUTH_LIMIT + 1 + i, 4, sent))
            for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        connections = len(sent)
    else:
        chunk = (floods.frame(floods.PING, os.urandom(1 << 20)) if kind == "ping" else
                 b"".join(floods.frame(floods.HELLO, floods.hello_payload(), i + 1)
                          for i in range(1000)))
        flood = floods.Flood(server, chunk, kind == "ping", until)
        flood.run()
        connections = flood.connections
    ended = time.monotonic()
    cpu = (cpu_seconds(server.proc.pid) - cpu_before) / (ended - started)
    lines = (len(server.messages()) - lines_before) / (ended - started)
    time.sleep(1)
    sampler.stop()
    base = max(kb for t, kb in sampler.samples if t < started)
    peak = max(kb for t, kb in sampler.samples)
    after = sampler.samples[-1][1]
    proc.wait(timeout=30)
    rate = None
    if kind != "ping":
        arrivals = floods.arrivals_of(times)
        rate = len([t for t in arrivals if started <= t <= ended]) / (ended - started)
    server.stop()
    return base, peak, after, connections, cpu, lines, rate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("client")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--floods", default="hello,ping,varying")
    parser.add_argument("--fps", type=int, default=15)
    args = parser.parse_args()
    print("%-8s %9s %9s %9s %7s %6s %7s %8s" % ("flood", "RSS0 MB", "peak MB", "after MB",
                                                "conns", "CPU/s", "lines/s", "view fps"))
    for kind in args.floods.split(","):
        work = Workspace(prefix="vq-flood-")
        try:
            base, peak, after, conns, cpu, lines, rate = one_flood(args, work, kind)
        finally:
            work.close()
        print("%-8s %9.1f %9.1f %9.1f %7d %6.2f %7.1f %8s" % (
            kind, base / 1024, peak / 1024, after / 1024, conns, cpu, lines,
            "-" if rate is None else "%.1f" % rate))


if __name__ == "__main__":
    main()
