#!/usr/bin/env python3
"""Process test of back-pressure: velqor-client stops reading for 10 s while
the real velqor-server streams its moving test pattern. The server's RSS must
stay bounded, the PING sent on resuming must get its PONG within a second,
fresh video must follow, and the whole recording must decode without errors.
Usage: slow_reader_test.py SERVER CLIENT"""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import RssSampler, Server, check, run  # noqa: E402

WIDTH, HEIGHT, FPS, BITRATE = 1920, 1080, 30, 20000000
# A TSan build (VELQOR_SLOW_BUILD=1) paints 1080p test pictures at about 20 a
# second on two cores, so the stream's own timeline, by which fresh video is
# judged, falls behind the clock whenever the machine is busy: 720p keeps it
# real time. The bit rate, and so how fast the unread queue fills, is the same.
if os.environ.get("VELQOR_SLOW_BUILD") == "1":
    WIDTH, HEIGHT = 1280, 720
PAUSE_AT, PAUSE_FOR, SECONDS = 3, 10, 18
# Growth of the server's RSS over its level when the pause began. The queue
# holds at most 2 MiB of media plus one keyframe (measured growth: under 2 MB);
# the rest is allocator and TLS slack. An unbounded queue grows by the stream's
# rate once the socket buffers are full (14 MB measured here).
RSS_BOUND_KB = 8 * 1024


def main(work, server_bin, client_bin):
    for tool in ("ffprobe", "ffmpeg"):
        check(shutil.which(tool), tool + " is missing")
    video = work.path("stream.h264")
    server = Server(work, server_bin, client_bin).start(
        "--test-pattern", "--width", str(WIDTH), "--height", str(HEIGHT), "--fps", str(FPS),
        "--bitrate", str(BITRATE))

    sampler = RssSampler(server.proc.pid)
    sampler.start()
    started = time.monotonic()
    client = work.spawn(
        server.client_command("stream", "--seconds", str(SECONDS), "--video", video,
                              "--pause-reading", "%d@%d" % (PAUSE_FOR, PAUSE_AT)),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    marks = {}
    for line in client.stdout:
        lines.append(line)
        if line.startswith("paused reading"):
            marks["paused"] = time.monotonic()
        elif line.startswith("resumed reading"):
            marks["resumed"] = time.monotonic()
    rc = client.wait(timeout=60)
    sampler.stop()
    out = "".join(lines)
    print(out, end="")
    check(rc == 0, "client failed (%d)" % rc)
    check("paused" in marks and "resumed" in marks, "the client did not pause")

    # RSS: the level reached once the stream ran (just before the pause) against the
    # highest level during the pause and after it.
    before = [kb for t, kb in sampler.samples if started + 1 <= t <= marks["paused"]]
    during = [kb for t, kb in sampler.samples if t >= marks["paused"]]
    check(before and during, "no RSS samples")
    base, peak = max(before), max(during)
    print("server RSS before the pause %d kB, peak after %d kB, growth %d kB (bound %d kB)"
          % (base, peak, peak - base, RSS_BOUND_KB))
    # A sanitizer build keeps freed blocks resident (ASan's quarantine), so its RSS
    # says nothing about the queue; the normal build's run holds the bound.
    if os.environ.get("VELQOR_SANITIZER"):
        print("sanitizer build (%s): RSS bound not applied" % os.environ["VELQOR_SANITIZER"])
    else:
        check(peak - base <= RSS_BOUND_KB,
              "server RSS grew by %d kB during a %d s pause" % (peak - base, PAUSE_FOR))

    pong = re.search(r"pong after resume ms=([0-9.]+)", out)
    check(pong, "no PONG after resuming")
    # Under TSan (VELQOR_SLOW_BUILD=1) both instrumented ends drain the socket's
    # backlog slower; the PONG must still beat the 10 s of media the pause piled up.
    pong_limit = 3000 if os.environ.get("VELQOR_SLOW_BUILD") == "1" else 1000
    check(float(pong.group(1)) < pong_limit,
          "PONG came %s ms after resuming (limit %d ms)" % (pong.group(1), pong_limit))
    fresh = re.search(r"fresh video after resume ms=([0-9.]+)", out)
    check(fresh, "no fresh video after resuming")
    print("recovery: pong %s ms, fresh video %s ms" % (pong.group(1), fresh.group(1)))

    episodes = re.findall(r"slow reader: dropped (\d+) video frames", server.log())
    check(len(episodes) >= 1 and int(episodes[0]) > 0, "no drop episode logged")
    check(len(episodes) <= 3, "%d drop lines for one pause" % len(episodes))

    decode = subprocess.run(["ffmpeg", "-v", "error", "-i", video, "-f", "null", "-"],
                            capture_output=True, text=True, timeout=120)
    check(decode.returncode == 0 and decode.stderr == "", "decode errors: " + decode.stderr)
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "frame=key_frame", "-of", "csv=p=0", video],
        capture_output=True, text=True, timeout=120)
    check(probe.returncode == 0 and probe.stderr == "", "ffprobe: " + probe.stderr)
    frames = [l.strip() for l in probe.stdout.splitlines() if l.strip()]
    # Frames after the gap: at least half of the seconds streamed after resuming.
    after = SECONDS - PAUSE_AT - PAUSE_FOR
    print("decoded %d frames" % len(frames))
    check(len(frames) >= (PAUSE_AT + after) * FPS // 2,
          "only %d frames decoded" % len(frames))
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(run(main, sys.argv[1], sys.argv[2]))
