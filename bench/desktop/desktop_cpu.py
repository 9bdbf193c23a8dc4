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
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
PULSE_ENV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                         "integration", "pulse_env.sh")


def cpu_seconds(pid):
    """utime + stime of the process (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def wait_until(what, condition, proc, limit=60.0):
    end = time.time() + limit
    while not condition():
        if proc.poll() is not None:
            sys.exit("%s: process exited with %s" % (what, proc.returncode))
        if time.time() > end:
            sys.exit("timed out waiting for " + what)
        time.sleep(0.1)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_xvfb(work, width, height):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                             "%dx%dx24" % (width, height), "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "xvfb.log"), "wb"))
    os.close(write_fd)
    number = b""
    end = time.time() + 30
    while not number.endswith(b"\n") and time.time() < end:
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    if not number.strip():
        stop(proc)
        sys.exit("Xvfb did not report a display")
    return proc, ":" + number.decode().strip()


def ffmpeg_frames(progress_path):
    found = re.findall(r"^frame=(\d+)", read(progress_path), re.M)
    return int(found[-1]) if found else 0


def measure_server(a, env, work, procs):
    """CPU per second of velqor-server while a client streams; client stats lines."""
    port = free_port()
    log_path, client_out = os.path.join(work, "server.log"), os.path.join(work, "client.out")
    server = subprocess.Popen(
        [a.server, "--port", str(port), "--width", str(a.width), "--height", str(a.height),
         "--fps", str(a.fps)], env=env, stdout=subprocess.DEVNULL, stderr=open(log_path, "wb"))
    procs.append(server)
    wait_until("the server", lambda: "local control on " in read(log_path), server)
    total = int(a.warmup + a.seconds + 3)
    client = subprocess.Popen(
        [a.client, "stream", "--host", "127.0.0.1", "--port", str(port), "--psk-file",
         os.path.join(env["HOME"], ".velqor-psk"), "--seconds", str(total), "--video",
         os.path.join(work, "bench.h264"), "--audio", os.path.join(work, "bench.wav"),
         "--timeout", "15"], env=env, stdout=open(client_out, "wb"), stderr=subprocess.STDOUT)
    procs.append(client)
    wait_until("the first client stats line", lambda: "stats t=1 " in read(client_out), client)
    time.sleep(a.warmup)
    first_line = len(re.findall(r"^stats t=", read(client_out), re.M))
    before, wall = cpu_seconds(server.pid), time.monotonic()
    time.sleep(a.seconds)
    used, wall = cpu_seconds(server.pid) - before, time.monotonic() - wall
    lines = re.findall(r"^stats t=.*$", read(client_out), re.M)
    client.wait(timeout=total + 60)
    window = lines[first_line:]
    frames = sum(int(re.search(r" frames=(\d+)", l).group(1)) for l in window)
    frames_seconds = max(1, len(window))
    stop(server)
    output = read(client_out)
    if client.returncode != 0:
        sys.exit("client failed (%d):\n%s\n%s" % (client.returncode, output, read(log_path)))
    summary = next((l for l in output.splitlines() if l.startswith("summary ")), "")
    return used / wall, frames / frames_seconds, window, summary


def measure_ffmpeg(a, env, work, display, procs):
    """CPU per second of an x11grab + libx264 pipeline on the same screen."""
    progress = os.path.join(work, "ffmpeg.progress")
    ffmpeg = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-progress", progress, "-stats_period",
         "0.5", "-f", "x11grab", "-framerate", str(a.fps), "-video_size",
         "%dx%d" % (a.width, a.height), "-i", display, "-c:v", "libx264", "-preset",
         "superfast", "-tune", "zerolatency", "-f", "null", "-"], env=env,
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "ffmpeg.log"), "wb"))
    procs.append(ffmpeg)
    wait_until("ffmpeg frames", lambda: ffmpeg_frames(progress) > 0, ffmpeg)
    time.sleep(a.warmup)
    before, frames_before, wall = cpu_seconds(ffmpeg.pid), ffmpeg_frames(progress), \
        time.monotonic()
    time.sleep(a.seconds)
    used, wall = cpu_seconds(ffmpeg.pid) - before, time.monotonic() - wall
    # Both counts lag by up to one progress period, so their difference does not.
    frames = ffmpeg_frames(progress) - frames_before
    ffmpeg.send_signal(signal.SIGINT)
    try:
        ffmpeg.wait(timeout=15)
    except subprocess.TimeoutExpired:
        stop(ffmpeg)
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

    work = tempfile.mkdtemp(prefix="vq-desk-bench-")
    home, runtime, pulse_dir = (os.path.join(work, d) for d in ("home", "run", "pulse"))
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    os.makedirs(pulse_dir)
    procs = []
    pulse_started = False
    try:
        xvfb, display = start_xvfb(work, a.width, a.height)
        procs.append(xvfb)
        r = subprocess.run(["bash", PULSE_ENV, "start", pulse_dir, str(os.getpid())],
                           capture_output=True, text=True, timeout=90)
        if r.returncode != 0:
            sys.exit("PulseAudio did not start: " + r.stderr)
        pulse_started = True
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, DISPLAY=display,
                   PULSE_SERVER=r.stdout.strip().split("=", 1)[1])
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env.pop(name, None)

        # A picture that changes every frame, covering the whole screen.
        player = subprocess.Popen(
            ["ffplay", "-loglevel", "error", "-nostats", "-an", "-fs", "-noborder", "-f",
             "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d" % (a.width, a.height, a.fps)],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(work, "ffplay.log"), "wb"))
        procs.append(player)
        time.sleep(3)
        if player.poll() is not None:
            sys.exit("ffplay exited: " + read(os.path.join(work, "ffplay.log")))
        player_before = cpu_seconds(player.pid)
        player_wall = time.monotonic()

        server_cpu, server_fps, window, summary = measure_server(a, env, work, procs)
        ffmpeg_cpu, ffmpeg_fps = measure_ffmpeg(a, env, work, display, procs)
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
            stop(player)
            r = subprocess.run([a.bench_capture, "--benchmark_filter=Grab1080pShm|GrabAndConvert1080p"], env=env,
                               capture_output=True, text=True, timeout=300)
            print("bench_capture on this screen:\n" + r.stdout + r.stderr)
    finally:
        for proc in reversed(procs):
            stop(proc)
        if pulse_started:
            subprocess.run(["bash", PULSE_ENV, "stop", pulse_dir], timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
