#!/usr/bin/env python3
"""The Wayland backends next to the X11 one on the same picture: for each
backend a private session of the given size (headless mutter with a virtual
monitor, headless sway as the test user, or Xvfb), the full-screen probe window (tests/integration/gnome/
wayland_probe.py, on Wayland or on X), and velqor-server streaming it to
`velqor-client stream --frame-log`. Scenarios: still (the window does not
change) and motion (the window repaints in a new colour 30 times a second).
Measures, after a warm-up, the server's CPU seconds per second, the frames
that arrived per second and their latency capture to arrival (p50/p99), and
prints one table. Measures only; asserts nothing. Run by hand, not a test.

Usage: backend_compare.py SERVER CLIENT [--seconds N] [--warmup S] [--size WxH]
                          [--backends x11,gnome,wlroots]"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "compare"))
from side_by_side import Window, percentile, read_frame_log  # noqa: E402
from vqtest import Server, Workspace, log_text, stop_process, wait_for  # noqa: E402

SCENARIOS = (("still", 0), ("motion", 30))


def measure(args, backend):
    work = Workspace("vq-bench-%s-" % backend)
    rows = []
    try:
        if backend == "gnome":
            work.start_gnome(monitors=(args.size,))
        elif backend == "wlroots":
            work.start_sway(outputs=(args.size,))
        else:
            work.start_xvfb(args.size)
        probe = work.start_wayland_probe(backend="x11" if backend == "x11" else "wayland")
        width, height = args.size.split("x")
        server = Server(work, args.server, args.client)
        server.start("--width", width, "--height", height, "--fps", "30", "--desktop", backend)
        for name, fps in SCENARIOS:
            probe.send("animate %d" % fps)
            frame_log, out = work.path("frames-%s.txt" % name), "client-%s.out" % name
            total = args.warmup + args.seconds + 3
            client = work.spawn(server.client_command(
                "stream", "--seconds", "%.1f" % total, "--video", work.path("%s.h264" % name),
                "--frame-log", frame_log, answer_wait=15), out)
            try:
                wait_for("the client's first stats line",
                         lambda: "stats t=1 " in log_text(work.path(out)), client)
                time.sleep(args.warmup)
                window = Window([server.proc.pid])
                time.sleep(args.seconds)
                window.close()
                client.wait(timeout=total + 60)
            finally:
                stop_process(client)
            frames, latencies, _ = read_frame_log(frame_log, window.start_us, window.end_us)
            rows.append((backend, name, window.cpu[server.proc.pid], frames / window.seconds,
                         percentile(latencies, 50), percentile(latencies, 99)))
        server.stop()
    finally:
        work.close()
    return rows


def ms(value):
    return "-" if value is None else "%.1f" % value


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("client")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--warmup", type=float, default=3)
    p.add_argument("--size", default="1280x720")
    p.add_argument("--backends", default="x11,gnome,wlroots")
    args = p.parse_args()
    rows = []
    for backend in args.backends.split(","):
        rows += measure(args, backend)
    print("| backend | scenario | server CPU-s/s | fps | latency p50 ms | latency p99 ms |")
    print("|---|---|---|---|---|---|")
    for backend, name, cpu, fps, p50, p99 in rows:
        print("| %s | %s | %.3f | %.1f | %s | %s |" % (backend, name, cpu, fps, ms(p50), ms(p99)))


if __name__ == "__main__":
    main()
