#!/usr/bin/env python3
"""Process test of the video path: the real velqor-server streams its test
pattern to `velqor-client stream`, and ffprobe/ffmpeg check the recorded file.
Usage: media_process_test.py SERVER CLIENT"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import Server, check, decoded_luma, run  # noqa: E402

WIDTH, HEIGHT, FPS, SECONDS = 640, 360, 30, 4


def pattern_luma(n, x, y):
    """The test pattern's luma at (x, y) of frame n: 32x60 cells in 16 grey
    levels, scrolling left 4 pixels a frame."""
    shift = (n % 128) * 4
    column = ((x + shift) // 32) & 15
    band = (y // 60) & 15
    return 16 + 15 * ((column ^ band) & 15)


def sample_points():
    return [(x, y) for x in range(20, WIDTH, 83) for y in range(25, HEIGHT, 47)]


def luma_error(picture, n):
    """Mean absolute difference at the sample points that lie inside a cell
    (cell edges blur in any codec), and how many were used."""
    shift = (n % 128) * 4
    total, used = 0, 0
    for x, y in sample_points():
        if (x + shift) % 32 in (0, 1, 30, 31) or y % 60 in (0, 1, 58, 59):
            continue
        total += abs(picture[y * WIDTH + x] - pattern_luma(n, x, y))
        used += 1
    return total / max(used, 1), used


def main(work, server_bin, client_bin):
    for tool in ("ffprobe", "ffmpeg"):
        check(shutil.which(tool), tool + " is missing")
    video, frame_log = work.path("stream.h264"), work.path("frames.txt")
    server = Server(work, server_bin, client_bin)
    # An odd size streams a pixel smaller, and WELCOME says the size streamed.
    server.start("--test-pattern", "--width", str(WIDTH + 1), "--height", str(HEIGHT + 1), "--fps",
                 str(FPS), "--bitrate", "4000000")
    r = subprocess.run(server.client_args("stream", "--psk-file", server.psk_file(), "--seconds",
                                          str(SECONDS), "--video", video, "--frame-log",
                                          frame_log, "--timeout", "10"),
                       env=work.env, capture_output=True, text=True, timeout=60)
    print(r.stdout, end="")
    check(r.returncode == 0, "client failed (%d): %s" % (r.returncode, r.stdout + r.stderr))
    check("event cursorShape arrow (0)" in r.stdout, "no initial arrow")
    check("welcome %dx%d@%d" % (WIDTH, HEIGHT, FPS) in r.stdout, "WELCOME gives another size")
    check("event displayInfo count=1 index=0" in r.stdout, "no DISPLAY_INFO 01 00")

    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=codec_name,profile,width,height,nb_read_frames",
         "-of", "default=noprint_wrappers=1", video],
        capture_output=True, text=True, timeout=60)
    check(probe.returncode == 0 and probe.stderr == "", "ffprobe: " + probe.stderr)
    info = dict(line.split("=", 1) for line in probe.stdout.split())
    print("ffprobe:", info)
    check(info.get("codec_name") == "h264", "codec %s" % info.get("codec_name"))
    check(info.get("profile") == "Main", "profile %s" % info.get("profile"))
    check(info.get("width") == str(WIDTH) and info.get("height") == str(HEIGHT),
          "size %sx%s" % (info.get("width"), info.get("height")))
    frames = int(info.get("nb_read_frames", "0"))
    # The first frame comes 100 ms after AUTH_OK; a loaded machine may drop a few, a
    # sanitizer build (VELQOR_SLOW_BUILD=1) many: there only a stalled stream fails.
    floor = 0.5 if os.environ.get("VELQOR_SLOW_BUILD") == "1" else 0.85
    check(SECONDS * FPS * floor <= frames <= SECONDS * FPS + 2,
          "%d frames in %d s at %d fps" % (frames, SECONDS, FPS))

    decode = subprocess.run(["ffmpeg", "-v", "error", "-i", video, "-f", "null", "-"],
                            capture_output=True, text=True, timeout=60)
    check(decode.returncode == 0 and decode.stderr == "", "decode errors: " + decode.stderr)

    keys = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                           "-show_entries", "frame=key_frame", "-of", "csv=p=0", video],
                          capture_output=True, text=True, timeout=60)
    flags = [line.strip() for line in keys.stdout.splitlines() if line.strip()]
    key_indices = [i for i, flag in enumerate(flags) if flag == "1"]
    print("keyframes at", key_indices)
    check(key_indices and key_indices[0] == 0, "the stream does not start with a keyframe")
    gaps = [b - a for a, b in zip(key_indices, key_indices[1:] + [len(flags)])]
    check(max(gaps) <= 2 * FPS, "keyframes %s are more than 2 s apart" % key_indices)

    # The per-frame log describes exactly the recorded frames, in order.
    with open(frame_log) as f:
        logged = [line.split() for line in f if not line.startswith("#")]
    check([row[2] for row in logged] == flags,
          "frame log keyframe flags %s differ from the file's %s" % ([r[2] for r in logged], flags))
    pts = [int(row[1]) for row in logged]
    check(all(a < b for a, b in zip(pts, pts[1:])), "frame log pts not increasing: %s" % pts)
    # The second picture waits while x264 starts up on the first.
    check(pts[:2] == [0, round(1000000 / FPS)], "the stream begins %s" % pts[:3])

    # The first frame is pattern frame 0; a later one is some frame of it.
    first = decoded_luma(video, 0, WIDTH, HEIGHT, work.dir)
    error, used = luma_error(first, 0)
    print("frame 0: mean luma error %.2f over %d points" % (error, used))
    check(used >= 20 and error <= 6, "frame 0 does not show the pattern (%.2f)" % error)
    later = decoded_luma(video, frames // 2, WIDTH, HEIGHT, work.dir)
    best = min(range(128), key=lambda n: luma_error(later, n)[0])
    error, used = luma_error(later, best)
    print("frame %d: pattern frame %d (mod 128), mean luma error %.2f" %
          (frames // 2, best, error))
    check(used >= 20 and error <= 6, "frame %d does not show the pattern" % (frames // 2))
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(run(main, sys.argv[1], sys.argv[2]))
