#!/usr/bin/env python3
"""Process test of a still screen: velqor-server captures a private Xvfb on
which nothing moves. The first frame comes at once; then no VIDEO at all
between two PINGs four seconds apart (the PONGs prove the session alive, so
the client can tell a still screen from a stalled stream). A change after a
long idle arrives promptly; a keyframe asked for on the still screen after it
arrives as a keyframe; and the recording decodes and shows the change.
Usage: still_screen_test.py SERVER CLIENT"""

import ctypes
import ctypes.util
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import vqtest  # noqa: E402
from vqtest import Server, check, decoded_luma, wait_for  # noqa: E402

WIDTH, HEIGHT = 1280, 720
SECONDS = 18
PINGS = (5, 9)  # late enough for a first frame from a sanitizer build
KEYFRAME_AT = 13  # after the change, which follows the second PONG
CHANGE = (500, 340, 300, 40)  # a typed line, roughly


class RootPainter:
    """Fills rectangles of the root window with plain Xlib calls (ctypes), so
    the moment of a change is known to the microsecond."""

    def __init__(self, display):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateGC.restype = ctypes.c_void_p
        x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
        x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p,
                                     ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.display = x.XOpenDisplay(display.encode())
        check(self.display, "cannot open " + display)
        self.root = x.XDefaultRootWindow(self.display)

    def fill(self, left, top, width, height, rgb):
        gc = self.x.XCreateGC(self.display, self.root, 0, None)
        self.x.XSetForeground(self.display, gc, rgb)
        self.x.XFillRectangle(self.display, self.root, gc, left, top, width, height)
        self.x.XFreeGC(self.display, gc)
        self.x.XSync(self.display, 0)

    def close(self):
        self.x.XCloseDisplay(self.display)


def monotonic_us():
    return int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)


def video_arrivals(text):
    return [int(a) for a in re.findall(r"^video arrival_us=(\d+)", text, re.M)]


def pongs(text):
    return [int(n) for n in re.findall(r"^pong at=\S+ videos=(\d+)", text, re.M)]


def luma_at(video, index, x, y, work):
    return decoded_luma(video, index, WIDTH, HEIGHT, work.dir)[y * WIDTH + x]


def check_keyframe_on_still_screen(text, changed_index):
    """The REQ_KEYFRAME sent on the still screen after the change is answered
    with a keyframe: the screen did not change again, so the encoder re-encodes
    the last picture."""
    lines = text.splitlines()
    request = next((i for i, l in enumerate(lines) if l.startswith("sent reqKeyframe")), None)
    check(request is not None, "the client sent no REQ_KEYFRAME")
    videos = [i for i, l in enumerate(lines) if l.startswith("video arrival_us=")]
    check(videos[changed_index] < request,
          "the keyframe request went out before the change; the machine is too slow")
    after = [lines[i] for i in videos if i > request]
    check(after, "no frame answered the keyframe request on a still screen")
    check(after[0].endswith("keyframe=1"), "the answer is not a keyframe: " + after[0])
    print("REQ_KEYFRAME on the still screen: %d frame(s) after it, the first a keyframe"
          % len(after))


def main(work, server_bin, client_bin):
    missing = vqtest.missing_tools("Xvfb", "ffprobe", "ffmpeg")
    if missing:
        print("SKIP: not installed:", " ".join(missing))
        return vqtest.SKIP
    painter = RootPainter(work.start_xvfb("%dx%d" % (WIDTH, HEIGHT)))
    try:
        painter.fill(0, 0, WIDTH, HEIGHT, 0x000000)
        server = Server(work, server_bin, client_bin)
        server.start("--width", str(WIDTH), "--height", str(HEIGHT), "--fps", "30")
        video = work.path("v.h264")
        log = work.path("client.log")
        args = ["stream", "--psk-file", server.psk_file(), "--seconds", str(SECONDS), "--video",
                video, "--timeout", "10", "--frame-times"]
        for at in PINGS:
            args += ["--ping-at", str(at)]
        args += ["--keyframe-at", str(KEYFRAME_AT)]
        client = work.spawn(server.client_args(*args), log_name="client.log")

        wait_for("both PONGs", lambda: len(pongs(vqtest.log_text(log))) == 2, proc=client,
                 limit=PINGS[1] + 30)
        first, second = pongs(vqtest.log_text(log))
        print("VIDEO frames received by the PONGs at %ds and %ds: %d, %d" %
              (PINGS[0], PINGS[1], first, second))
        check(first >= 1, "no first frame within %d s" % PINGS[0])
        check(second == first, "a still screen sent %d VIDEO frames in %d s" %
              (second - first, PINGS[1] - PINGS[0]))

        # At least four seconds idle now; the change goes out at the next tick.
        before = len(video_arrivals(vqtest.log_text(log)))
        painted = monotonic_us()
        painter.fill(*CHANGE, 0xffffff)
        wait_for("the changed frame", lambda: len(video_arrivals(vqtest.log_text(log))) > before,
                 proc=client, limit=30)
        arrival = video_arrivals(vqtest.log_text(log))[before]
        delay = (arrival - painted) / 1000.0
        print("change after idle: frame arrived %.1f ms after the paint" % delay)
        check(0 < delay < 1000, "the change arrived %.1f ms after the paint" % delay)

        check(client.wait(timeout=SECONDS + 60) == 0, "the client failed:\n" + vqtest.log_text(log))
        text = vqtest.log_text(log)
        arrivals = video_arrivals(text)
        check_keyframe_on_still_screen(text, before)
        print("VIDEO frames in %d s: %d" % (SECONDS, len(arrivals)))
    finally:
        painter.close()

    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", video],
                           capture_output=True, text=True, timeout=60)
    check(probe.returncode == 0 and probe.stderr == "", "ffprobe: " + probe.stderr)
    count = int(probe.stdout.strip() or 0)
    check(count == len(arrivals), "%d frames decodable of %d received" % (count, len(arrivals)))
    decode = subprocess.run(["ffmpeg", "-v", "error", "-i", video, "-f", "null", "-"],
                            capture_output=True, text=True, timeout=60)
    check(decode.returncode == 0 and decode.stderr == "", "decode errors: " + decode.stderr)
    cx, cy = CHANGE[0] + CHANGE[2] // 2, CHANGE[1] + CHANGE[3] // 2
    lumas = luma_at(video, 0, cx, cy, work), luma_at(video, count - 1, cx, cy, work)
    print("luma in the changed area: first frame %d, last frame %d" % lumas)
    check(lumas[0] < 40 and lumas[1] > 200, "the recording does not show the change")
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(vqtest.run(main, sys.argv[1], sys.argv[2]))
