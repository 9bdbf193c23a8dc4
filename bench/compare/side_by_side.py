#!/usr/bin/env python3
"""velqor-server against a plain `ffmpeg -f x11grab ... libx264` pipeline on the same screen,
scenario by scenario, in one run. Starts a private Xvfb (1920x1080x24 by default) and a
private PulseAudio daemon, and for each scenario paints the screen, then measures, one after
the other for the same number of seconds after a warm-up:
  - velqor-server with `velqor-client stream` connected (PSK): the server's utime+stime from
    /proc, and from the client's per-frame log (--frame-log) the frames that arrived in the
    window, their latency capture to arrival (p50/p99) and the bit rate;
  - ffmpeg x11grab + libx264 superfast/zerolatency at 8 Mbit/s into the null muxer: its
    utime+stime and the frames it encoded.
Scenarios: static (a terminal, nothing moves), typing (words typed into that terminal through
XTest at a human rate), motion30 and motion60 (a full-screen test picture at 30 and 60 fps;
the client asks for the 60 fps quality tier in motion60, ffmpeg grabs at 60).
Measures only; asserts nothing. Run by hand, not a test.

Usage: side_by_side.py SERVER CLIENT [--seconds N] [--rounds R] [--warmup S] [--scenarios a,b,...]
                       [--size WxH] [--no-pulse] [--plot OUT.png]"""

import argparse
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                 "integration"))
from vqtest import (Failure, Server, Workspace, cpu_seconds, log_text,  # noqa: E402
                    missing_tools, stop_process, wait_for)

FFMPEG_BITRATE = "8M"
# Frames the painter loops through: 1 s at 60 fps, 2 s at 30.
PAINTED_FRAMES = 60
# Tier byte of QUALITY that selects 60 fps (12 Mbit/s).
TIER_60FPS = 0
WORDS = ("the quick brown fox jumps over the lazy dog while a terminal cursor blinks along "
         "and small changes reach the phone one keystroke at a time").split()


class Scenario:
    def __init__(self, name, fps, what):
        self.name, self.fps, self.what = name, fps, what


SCENARIOS = [
    Scenario("static", 30, "a terminal with text, nothing changes"),
    Scenario("typing", 30, "words typed into the terminal, about 8 keys a second"),
    Scenario("motion30", 30, "full-screen test picture at 30 fps"),
    Scenario("motion60", 60, "full-screen test picture at 60 fps, server at the 60 fps tier"),
]


def now_micros():
    # The clock the server stamps frames with and the client stamps arrivals with.
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


class Window:
    """CPU of some processes over one measured stretch of wall time."""

    def __init__(self, pids):
        self.pids = pids
        self.start_us = now_micros()
        self.before = {pid: cpu_seconds(pid) for pid in pids}

    def close(self):
        self.end_us = now_micros()
        self.seconds = (self.end_us - self.start_us) / 1e6
        self.cpu = {pid: (cpu_seconds(pid) - self.before[pid]) / self.seconds
                    for pid in self.pids}
        return self


def percentile(sorted_values, p):
    """Nearest-rank percentile of a sorted list; None when empty."""
    if not sorted_values:
        return None
    return sorted_values[max(0, math.ceil(p / 100 * len(sorted_values)) - 1)]


def read_frame_log(path, start_us, end_us):
    """(frames, latencies in ms sorted, NAL bytes) of the frames that arrived in the window."""
    frames, latencies, nal_bytes = 0, [], 0
    for line in log_text(path).splitlines():
        if line.startswith("#"):
            continue
        arrival, _pts, _key, size, latency = line.split()
        if start_us <= int(arrival) < end_us:
            frames += 1
            nal_bytes += int(size)
            if latency != "-":
                latencies.append(int(latency) / 1000)
    return frames, sorted(latencies), nal_bytes


class Scene:
    """What is on the screen during one scenario; `stop` clears it again."""

    def __init__(self, work, scenario, width, height, painter):
        self.work, self.procs, self.typing, self.painter = work, [], None, painter
        try:
            self.paint(scenario, width, height)
        except BaseException:
            self.stop()
            raise

    def paint(self, scenario, width, height):
        if scenario.name in ("static", "typing"):
            self.terminal()
            if scenario.name == "typing":
                self.stop_typing = threading.Event()
                self.typing = threading.Thread(target=self.type_words, daemon=True)
                self.typing.start()
        elif self.painter:
            # Pre-rendered frames shown by a painter that costs next to nothing, so the
            # machine's second core is left to the measured side.
            frames = self.work.path("testsrc2-%dx%d-%d.raw" % (width, height, scenario.fps))
            if not os.path.exists(frames):
                subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=%dx%d:rate=%d" % (width, height, scenario.fps),
                                "-frames:v", str(PAINTED_FRAMES), "-pix_fmt", "bgr0", "-f",
                                "rawvideo", frames], check=True, timeout=300)
            log = "painter-%s.log" % scenario.name
            self.start([self.painter, frames, str(width), str(height), str(scenario.fps)], log)
            wait_for("the painter shows its frames",
                     lambda: "ready" in log_text(self.work.path(log)), self.procs[-1])
            time.sleep(1)
        else:
            self.start(["ffplay", "-loglevel", "error", "-nostats", "-an", "-fs", "-noborder",
                        "-f", "lavfi", "-i",
                        "testsrc2=size=%dx%d:rate=%d" % (width, height, scenario.fps)],
                       "ffplay-%s.log" % scenario.name)
            time.sleep(2)  # the player opens its window and reaches its pace
        for proc in self.procs:
            if proc.poll() is not None:
                raise Failure("the screen painter exited (%s)" % proc.returncode)

    def start(self, args, log_name):
        self.procs.append(self.work.spawn(args, log_name, stdin=subprocess.DEVNULL))

    def terminal(self):
        # cat echoes each typed key: one glyph and the cursor change per keystroke.
        self.start(["xterm", "-geometry", "100x40+160+120", "-fa", "Monospace", "-fs", "11",
                    "-e", "sh", "-c", "ls -l /usr/bin | head -30; exec cat"], "xterm.log")
        wait_for("the terminal is shown", lambda: self.xdotool(
            "search", "--onlyvisible", "--class", "xterm") == 0, self.procs[-1])
        # Keys typed through XTest go to the window under the pointer (no window manager).
        self.xdotool("mousemove", "500", "400")
        time.sleep(1)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.work.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode

    def type_words(self):
        i = 0
        while not self.stop_typing.is_set():
            word = WORDS[i % len(WORDS)]
            i += 1
            if self.xdotool("type", "--delay", "120", word + " ") != 0:
                time.sleep(0.5)  # the display is going away; do not spin
            if i % 9 == 0:
                self.xdotool("key", "Return")

    def cpu_pids(self):
        return [p.pid for p in self.procs if p.poll() is None]

    def stop(self):
        if self.typing:
            self.stop_typing.set()
            self.typing.join(timeout=30)
        for proc in reversed(self.procs):
            stop_process(proc)


def measure_server(a, work, server, scenario, extra_pids):
    """Server CPU per second, delivered fps, latency p50/p99 and kbit/s over the window."""
    tag = scenario.name
    frame_log, out = work.path("frames-%s.txt" % tag), "client-%s.out" % tag
    total = a.warmup + a.seconds + 3
    args = ["stream", "--seconds", "%.1f" % total, "--video", work.path("stream-%s.h264" % tag),
            "--frame-log", frame_log]
    if scenario.fps == 60:
        args += ["--quality", "%d@0" % TIER_60FPS]
    client = work.spawn(server.client_command(*args, answer_wait=15), out)
    try:
        wait_for("the client's first stats line",
                 lambda: "stats t=1 " in log_text(work.path(out)), client)
        time.sleep(a.warmup)
        window = Window([server.proc.pid] + extra_pids)
        time.sleep(a.seconds)
        window.close()
        client.wait(timeout=total + 60)
    finally:
        stop_process(client)
    if client.returncode != 0:
        raise Failure("client %s ended with %s:\n%s" % (tag, client.returncode,
                                                          log_text(work.path(out))[-2000:]))
    frames, latencies, nal_bytes = read_frame_log(frame_log, window.start_us, window.end_us)
    return {"cpu": window.cpu[server.proc.pid], "fps": frames / window.seconds,
            "kbps": nal_bytes * 8 / 1000 / window.seconds, "latencies": latencies,
            "p50": percentile(latencies, 50), "p99": percentile(latencies, 99),
            "others": window.cpu}


class Progress:
    """ffmpeg's frame count over time, from its -progress output read as it comes."""

    def __init__(self, stream):
        self.samples = []  # (arrival in micros, frames encoded by then)
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        frame = 0
        for line in stream:
            if line.startswith(b"frame="):
                frame = int(line.split(b"=", 1)[1])
            elif line.startswith(b"progress="):
                self.samples.append((now_micros(), frame))

    def frames_at(self, micros):
        return max([frames for at, frames in self.samples if at <= micros], default=0)


def measure_ffmpeg(a, work, scenario, extra_pids):
    """ffmpeg's CPU per second and encoded fps over a window of the same length."""
    period = 0.1
    ffmpeg = work.spawn(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-progress", "pipe:1", "-stats_period",
         str(period), "-f", "x11grab", "-framerate", str(scenario.fps), "-video_size",
         "%dx%d" % a.size, "-i", work.env["DISPLAY"], "-c:v", "libx264", "-preset",
         "superfast", "-tune", "zerolatency", "-b:v", FFMPEG_BITRATE, "-f", "null", "-"],
        stdout=subprocess.PIPE,
        stderr=open(work.path("ffmpeg-%s.log" % scenario.name), "wb"))
    try:
        progress = Progress(ffmpeg.stdout)
        wait_for("ffmpeg encodes", lambda: progress.frames_at(now_micros()) > 0, ffmpeg)
        time.sleep(a.warmup)
        window = Window([ffmpeg.pid] + extra_pids)
        time.sleep(a.seconds)
        window.close()
        # The count at each end is the last one reported by then: off by at most a period.
        time.sleep(3 * period)
        frames = progress.frames_at(window.end_us) - progress.frames_at(window.start_us)
    finally:
        stop_process(ffmpeg, signal.SIGINT)
    return {"cpu": window.cpu[ffmpeg.pid], "fps": frames / window.seconds,
            "others": window.cpu}


def merge_rounds(rounds):
    """One result from equal-length rounds: means of the rates, latencies pooled."""
    merged = {key: sum(r[key] for r in rounds) / len(rounds)
              for key in ("cpu", "fps", "kbps") if key in rounds[0]}
    # ffmpeg is a new process each round; the X server and the painter stay.
    merged["others"] = {pid: sum(r["others"][pid] for r in rounds) / len(rounds)
                        for pid in rounds[0]["others"]
                        if all(pid in r["others"] for r in rounds)}
    if "latencies" in rounds[0]:
        latencies = sorted(x for r in rounds for x in r["latencies"])
        merged.update(latencies=latencies, p50=percentile(latencies, 50),
                      p99=percentile(latencies, 99))
    return merged


def run_scenario(a, work, server, xvfb_pid, scenario):
    scene = Scene(work, scenario, *a.size, a.painter)
    ours, theirs = [], []
    try:
        painters = scene.cpu_pids()
        # Alternating rounds: a machine whose speed drifts (a shared host) weighs on
        # both sides alike instead of on whichever went second.
        for _ in range(a.rounds):
            ours.append(measure_server(a, work, server, scenario, [xvfb_pid] + painters))
            theirs.append(measure_ffmpeg(a, work, scenario, [xvfb_pid] + painters))
    finally:
        scene.stop()
    ratios = [o["cpu"] / t["cpu"] for o, t in zip(ours, theirs) if t["cpu"] > 0]
    return {"server": merge_rounds(ours), "ffmpeg": merge_rounds(theirs), "xvfb": xvfb_pid,
            "painters": painters, "ratios": ratios}


def number(value, digits):
    return "n/a" if value is None else "%.*f" % (digits, value)


def print_table(results):
    header = ("scenario", "server CPU-s/s", "ffmpeg CPU-s/s", "ratio", "fps", "p50 ms",
              "p99 ms", "kbit/s", "ffmpeg fps")
    rows = []
    for name, r in results:
        if "error" in r:
            rows.append((name, "error: " + r["error"].splitlines()[0]))
            continue
        s, f = r["server"], r["ffmpeg"]
        rows.append((name, "%.3f" % s["cpu"], "%.3f" % f["cpu"],
                     number(s["cpu"] / f["cpu"] if f["cpu"] > 0 else None, 2),
                     "%.1f" % s["fps"], number(s["p50"], 1), number(s["p99"], 1),
                     "%.0f" % s["kbps"], "%.1f" % f["fps"]))
    widths = [max(len(row[i]) for row in [header] + [r for r in rows if len(r) > i])
              for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(cell.rjust(widths[i]) if i else cell.ljust(widths[i])
                        for i, cell in enumerate(row)))


def print_notes(results):
    """CPU of the X server and the screen painter, which neither side's figure includes."""
    for name, r in results:
        if "error" in r:
            print("%s: %s" % (name, r["error"]))
            continue
        s, f = r["server"]["others"], r["ffmpeg"]["others"]
        painter = " + ".join("%.2f" % s[p] for p in r["painters"]) or "0"
        ours, theirs = r["server"], r["ffmpeg"]
        # Per frame: fairer than per second when a starved ffmpeg grabs fewer frames.
        per_frame = "CPU per frame: server %s ms, ffmpeg %s ms" % (
            number(1000 * ours["cpu"] / ours["fps"] if ours["fps"] else None, 1),
            number(1000 * theirs["cpu"] / theirs["fps"] if theirs["fps"] else None, 1))
        spread = ""
        if len(r["ratios"]) > 1:
            spread = "; ratio by round %s" % " ".join("%.2f" % x for x in r["ratios"])
        print("%s: %s; Xvfb %.3f CPU-s/s while the server streamed, %.3f under ffmpeg; "
              "screen painter %s CPU-s/s%s" % (name, per_frame, s[r["xvfb"]], f[r["xvfb"]],
                                               painter, spread))


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no plot: this Python cannot import matplotlib (python3-matplotlib serves "
              "/usr/bin/python3)")
        return
    fig, ax = plt.subplots(figsize=(8, 5))
    for name, r in results:
        latencies = r.get("server", {}).get("latencies")
        if latencies:
            ax.plot(latencies, [(i + 1) / len(latencies) for i in range(len(latencies))],
                    label="%s (%d frames)" % (name, len(latencies)))
    ax.set_xlabel("latency capture to client (ms)")
    ax.set_ylabel("fraction of frames")
    ax.set_title("velqor-server frame latency, cumulative")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.savefig(path, dpi=100, bbox_inches="tight")
    print("latency plot:", path)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("server")
    p.add_argument("client")
    p.add_argument("--seconds", type=float, default=10,
                   help="measured seconds per side and round")
    p.add_argument("--rounds", type=int, default=1,
                   help="alternating server/ffmpeg rounds per scenario, averaged")
    p.add_argument("--warmup", type=float, default=3, help="seconds before each measurement")
    p.add_argument("--scenarios", default=",".join(s.name for s in SCENARIOS))
    p.add_argument("--size", default="1920x1080", help="screen and stream size WxH")
    p.add_argument("--no-pulse", action="store_true", help="no sound server (no audio stream)")
    p.add_argument("--plot", help="write a PNG of the latency distributions (matplotlib)")
    p.add_argument("--painter", help="bench_painter binary for the motion scenarios (default: "
                   "the one built next to SERVER; without it ffplay paints, which costs a core)")
    a = p.parse_args()
    if a.painter is None:
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(a.server))))
        built = os.path.join(build, "bench", "painter", "bench_painter")
        a.painter = built if os.access(built, os.X_OK) else None
    m = re.fullmatch(r"(\d+)x(\d+)", a.size)
    if not m:
        p.error("--size is WxH")
    if a.rounds < 1:
        p.error("--rounds is at least 1")
    a.size = (int(m.group(1)), int(m.group(2)))
    known = {s.name: s for s in SCENARIOS}
    names = [n for n in a.scenarios.split(",") if n]
    unknown = [n for n in names if n not in known]
    if unknown or not names:
        p.error("unknown scenario %s; choose from %s" % (",".join(unknown), ",".join(known)))
    a.scenarios = [known[n] for n in names]
    return a


def main():
    a = parse_args()
    tools = ["Xvfb", "ffmpeg", "xterm", "xdotool"] + ([] if a.painter else ["ffplay"])
    if not a.no_pulse:
        tools += ["pulseaudio", "pactl"]
    if missing_tools(*tools):
        sys.exit("missing tools: " + " ".join(missing_tools(*tools)))
    work = Workspace(prefix="vq-side-by-side-")
    results = []
    load_before = os.getloadavg()
    try:
        work.start_xvfb("%dx%d" % a.size)
        xvfb_pid = work.procs[-1].pid
        if not a.no_pulse:
            work.start_pulse()
            # As a desktop's sound server does (after 5 s there; 1 s here, within the
            # warm-up): an output nothing plays to is suspended.
            work.pactl("load-module", "module-suspend-on-idle", "timeout=1")
        server = Server(work, a.server, a.client)
        server.start("--width", str(a.size[0]), "--height", str(a.size[1]))
        for scenario in a.scenarios:
            print("%s: %s ..." % (scenario.name, scenario.what), flush=True)
            try:
                results.append((scenario.name,
                                run_scenario(a, work, server, xvfb_pid, scenario)))
            except (Failure, subprocess.SubprocessError, OSError) as failure:
                results.append((scenario.name, {"error": str(failure)}))
            if server.proc.poll() is not None:
                work.print_logs()
                sys.exit("the server exited (%s)" % server.proc.returncode)
    finally:
        work.close()
    print()
    print("%dx%d, %d round(s) of %.0f s measured per side after %.0f s warm-up; ffmpeg: x11grab, "
          "libx264 superfast zerolatency %s; %d CPUs, load average %.2f before, %.2f after" %
          (a.size[0], a.size[1], a.rounds, a.seconds, a.warmup, FFMPEG_BITRATE, os.cpu_count(),
           load_before[0], os.getloadavg()[0]))
    print("motion painted by %s" % ("bench_painter (pre-rendered testsrc2 frames)" if a.painter
                                    else "ffplay (renders live; it takes a core)"))
    print_table(results)
    print()
    print_notes(results)
    if a.plot:
        plot(results, a.plot)
    return 1 if any("error" in r for _, r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
