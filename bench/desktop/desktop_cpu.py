#!/usr/bin/env python3
"""Screen streaming cost against a plain x11grab + x264 pipeline on the same
changing screen. Starts a private Xvfb (1920x1080 by default) with ffplay
showing a moving test picture full screen and a private PulseAudio daemon, then,
one after the other on the same screen:
  (a) velqor-server in screen mode with `velqor-client stream` connected,
  (b) ffmpeg -f x11grab ... -c:v libx264 -preset superfast -tune zerolatency -f null -,
and reads each one's utime+stime from /proc/<pid>/stat over the same measured
window, after a warm-up. Prints CPU seconds per second and per frame for both,
their ratio, and the client's latency (capture to arrival). Optionally runs
bench_capture for capture + conversion per frame. Run by hand, not a test.

Usage: desktop_cpu.py SERVER CLIENT [--bench-capture BIN] [--seconds N] [--width W]
                      [--height H] [--fps F] [--warmup S]"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "integration"))
from vqtest import Server, cpu_seconds, log_text, run, stop_process, wait_for  # noqa: E402


def ffmpeg_frames(progress_path):
    found = re.findall(r"^frame=(\d+)", log_text(progress_path), re.M)
    return int(found[-1]) if found else 0


def measure_server(a, work):
    """CPU per second of velqor-server while a client streams; client stats lines."""
    server = Server(work, a.server, a.client).start(
        "--width", str(a.width), "--height", str(a.height), "--fps", str(a.fps))
    client_out = work.path("client.out")
    total = int(a.warmup + a.seconds + 3)
    client = work.spawn(
        server.client_command("stream", "--seconds", str(total), "--video",
                              work.path("bench.h264"), "--audio", work.path("bench.wav"),
                              answer_wait=15), log_name="client.out")
    wait_for("the first client stats line", lambda: "stats t=1 " in log_text(client_out), client,
             limit=60)
    time.sleep(a.warmup)
    first_line = len(re.findall(r"^stats t=", log_text(client_out), re.M))
    before, wall = cpu_seconds(server.proc.pid), time.monotonic()
    time.sleep(a.seconds)
    used, wall = cpu_seconds(server.proc.pid) - before, time.monotonic() - wall
    lines = re.findall(r"^stats t=.*$", log_text(client_out), re.M)
    client.wait(timeout=total + 60)
    window = lines[first_line:]
    frames = sum(int(re.search(r" frames=(\d+)", l).group(1)) for l in window)
    frames_seconds = max(1, len(window))
    stop_process(server.proc)
    output = log_text(client_out)
    if client.returncode != 0:
        sys.exit("client failed (%d):\n%s\n%s" % (client.returncode, output, server.log()))
    summary = next((l for l in output.splitlines() if l.startswith("summary ")), "")
    return used / wall, frames / frames_seconds, window, summary


def measure_ffmpeg(a, work, display):
    """CPU per second of an x11grab + libx264 pipeline on the same screen."""
    progress = work.path("ffmpeg.progress")
    ffmpeg = work.spawn(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-progress", progress, "-stats_period",
         "0.5", "-f", "x11grab", "-framerate", str(a.fps), "-video_size",
         "%dx%d" % (a.width, a.height), "-i", display, "-c:v", "libx264", "-preset",
         "superfast", "-tune", "zerolatency", "-f", "null", "-"],
        stdout=subprocess.DEVNULL, stderr=open(work.path("ffmpeg.log"), "wb"))
    wait_for("ffmpeg frames", lambda: ffmpeg_frames(progress) > 0, ffmpeg, limit=60)
    time.sleep(a.warmup)
    before, frames_before, wall = cpu_seconds(ffmpeg.pid), ffmpeg_frames(progress), \
        time.monotonic()
    time.sleep(a.seconds)
    used, wall = cpu_seconds(ffmpeg.pid) - before, time.monotonic() - wall
    # Both counts lag by up to one progress period, so their difference does not.
    frames = ffmpeg_frames(progress) - frames_before
    stop_process(ffmpeg, signal.SIGINT)
    return used / wall, frames / wall


def latency_text(window):
    """Mean of the per-second mean latencies and the largest maximum, in ms."""
    means, maxima = [], []
    for line in window:
        m = re.search(r"latency_ms=([0-9.]+)/([0-9.]+)", line)
        if m:
            means.append(float(m.group(1)))
            maxima.append(float(m.group(2)))
    if not means:
        return "n/a"
    return "mean %.1f ms, worst second's max %.1f ms" % (sum(means) / len(means), max(maxima))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("client")
    p.add_argument("--bench-capture", help="bench_capture binary, for capture+conversion")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--warmup", type=float, default=2)
    p.add_argument("--width", type=int, default=1920)
    p.add_argument("--height", type=int, default=1080)
    p.add_argument("--fps", type=int, default=30)
    a = p.parse_args()
    for tool in ("Xvfb", "ffplay", "ffmpeg", "pulseaudio", "pactl"):
        if not shutil.which(tool):
            sys.exit(tool + " is not installed")
    sys.exit(run(bench, a))


def bench(work, a):
    display = work.start_xvfb("%dx%d" % (a.width, a.height))
    work.start_pulse()
    # A picture that changes every frame, covering the whole screen.
    player = work.spawn(
        ["ffplay", "-loglevel", "error", "-nostats", "-an", "-fs", "-noborder", "-f",
         "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d" % (a.width, a.height, a.fps)],
        stdin=subprocess.DEVNULL, log_name="ffplay.log")
    time.sleep(3)
    if player.poll() is not None:
        sys.exit("ffplay exited: " + log_text(work.path("ffplay.log")))
    player_before = cpu_seconds(player.pid)
    player_wall = time.monotonic()

    server_cpu, server_fps, window, summary = measure_server(a, work)
    ffmpeg_cpu, ffmpeg_fps = measure_ffmpeg(a, work, display)
    player_cpu = (cpu_seconds(player.pid) - player_before) / (time.monotonic() - player_wall)

    print("screen %dx%d@%d on %s, measured %.0f s each after %.0f s warm-up; the screen "
          "painter (ffplay) used %.2f CPU s/s throughout" %
          (a.width, a.height, a.fps, display, a.seconds, a.warmup, player_cpu))
    print("velqor-server: %.3f CPU s per streamed second (%.0f%% of a core), %.1f fps "
          "delivered, %.1f CPU ms per frame" %
          (server_cpu, 100 * server_cpu, server_fps, 1000 * server_cpu / max(server_fps, 1)))
    print("  client latency (capture to arrival): " + latency_text(window))
    print("  client " + summary)
    print("ffmpeg x11grab+libx264 superfast/zerolatency: %.3f CPU s per second (%.0f%% of a "
          "core), %.1f fps, %.1f CPU ms per frame" %
          (ffmpeg_cpu, 100 * ffmpeg_cpu, ffmpeg_fps, 1000 * ffmpeg_cpu / max(ffmpeg_fps, 1)))
    print("ratio velqor-server / ffmpeg: %.2f per second, %.2f per frame" %
          (server_cpu / ffmpeg_cpu, (server_cpu / max(server_fps, 1)) /
           (ffmpeg_cpu / max(ffmpeg_fps, 1))))
    if a.bench_capture:
        stop_process(player)
        r = subprocess.run([a.bench_capture,
                            "--benchmark_filter=Grab1080pShm|GrabAndConvert1080p"],
                           env=work.env, capture_output=True, text=True, timeout=300)
        print("bench_capture on this screen:\n" + r.stdout + r.stderr)


if __name__ == "__main__":
    main()
