#!/usr/bin/env python3
"""Process tests of the wlroots screen adapters (connection, outputs, screen
copy, gamma) in a private headless sway run as the unprivileged test user,
through wlr_screen_check:
  stream   the probe window's colour in the first frame, its change in a
           later one; a still output sends nothing more
  outputs  two outputs, primary first, with their layout; an output plugged
           in meanwhile is listed; the second output streams its own picture
  rotated  two windows side by side stay left and right on an output turned by
           90 degrees, by 180 and on a flipped one
  privacy  headless outputs have no gamma: nothing counted dark, one line per
           blanking episode
  lost     the compositor killed during a stream: one line, the stream ends once
Usage: wlroots_screen_test.py CASE CHECK_PROGRAM"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media"))
import vqtest  # noqa: E402
from desktop_process_test import video_range_yuv  # noqa: E402
from vqtest import CheckProgram, check, wait_for  # noqa: E402
from wayland_checks import GREEN, MAGENTA, hex_colour  # noqa: E402


class ScreenCheck(CheckProgram):
    """wlr_screen_check: its frame and display lines read."""

    def frames(self):
        return [tuple(int(v) for v in l.split()[1:4]) for l in self.output()
                if l.startswith("frame ")]

    def edges(self):
        """The luma a quarter in from the left, right, top and bottom of each frame."""
        return [tuple(int(v) for v in l.split()[4:8]) for l in self.output()
                if l.startswith("frame ")]

    def displays(self):
        before = len(self.output())
        self.ask("displays", "displays ")
        return [l.split()[2:] for l in self.output()[before:] if l.startswith("display ")]


def close_to(yuv, rgb):
    return all(abs(g - w) <= 12 for g, w in zip(yuv, video_range_yuv(rgb)))


def case_stream(work, program):
    work.start_sway()
    probe = work.start_wayland_probe(hex_colour(GREEN))
    screen = ScreenCheck(work, program)
    check(screen.ask("stream 0", "start") == "started", "\n".join(screen.output()))
    screen.wait_for("a green frame", lambda _: any(close_to(f, GREEN) for f in screen.frames()))
    probe.send("colour " + hex_colour(MAGENTA))
    screen.wait_for("a magenta frame",
                    lambda _: any(close_to(f, MAGENTA) for f in screen.frames()))
    # Frames of the change itself may still come; then the still output sends none.
    time.sleep(1)
    settled = len(screen.frames())
    time.sleep(3)
    print("frames: %d in all, %d in 3 s of a still output" % (settled,
                                                              len(screen.frames()) - settled))
    check(len(screen.frames()) == settled, "a still output sent %d frames in 3 s" %
          (len(screen.frames()) - settled))
    # A copy still waiting for a change ends at once when the stream stops.
    check(screen.ask("stop", "stream stopped") == "stream stopped", "no stop")
    check(not any(l.startswith("stopped:") for l in screen.output()),
          "a requested stop was told as the stream's end")


def case_outputs(work, program):
    work.start_sway(outputs=("1280x720", "800x600"))
    work.start_wayland_probe(hex_colour(GREEN))  # full screen on the focused, first output
    screen = ScreenCheck(work, program)
    displays = screen.displays()
    print("displays:", displays)
    check(displays == [["HEADLESS-1", "0", "0", "1280", "720", "primary=1"],
                       ["HEADLESS-2", "1280", "0", "800", "600", "primary=0"]],
          "unexpected displays %s" % displays)
    check(screen.ask("main", "main ") == "main 1280x720", "the main display is not the first")
    # Hot-plug: a third output appears in the list without asking the compositor again.
    work.swaymsg("create_output")
    screen.wait_for("the plugged output", lambda _: len(screen.displays()) == 3)
    check(screen.displays()[0][0] == "HEADLESS-1", "the primary changed on a plug")
    check(screen.ask("stream 1", "start") == "started", "\n".join(screen.output()))
    screen.wait_for("a frame of the second output", lambda _: screen.frames())
    second = screen.frames()[0]
    print("second output's centre: YUV %s" % (second,))
    check(not close_to(second, GREEN), "the second output shows the first output's window")
    check(screen.ask("stream 0", "start") == "started", "\n".join(screen.output()))
    screen.wait_for("the first output's window",
                    lambda _: any(close_to(f, GREEN) for f in screen.frames()))


def case_rotated(work, program):
    work.start_sway()
    work.start_wayland_probe(hex_colour(GREEN))
    # Out of full screen, so that the next window takes the right half.
    work.swaymsg('[title=".*"]', "fullscreen", "disable")
    work.start_wayland_probe(hex_colour(MAGENTA))
    work.swaymsg('[title=".*"]', "fullscreen", "disable")
    screen = ScreenCheck(work, program)
    green, magenta = video_range_yuv(GREEN)[0], video_range_yuv(MAGENTA)[0]

    def side_by_side(edges):
        left, right = edges[0], edges[1]
        return abs(left - green) <= 3 and abs(right - magenta) <= 3

    for transform, size in (("normal", (1280, 720)), ("90", (720, 1280)), ("180", (1280, 720)),
                            ("flipped-270", (720, 1280))):
        work.swaymsg("output", "HEADLESS-1", "transform", transform)
        screen.wait_for("the output's new size",
                        lambda _: screen.displays()[0][3:5] == [str(side) for side in size])
        # Streamed in the output's shape: the picture fills the stream without
        # bars, so the quarter points fall on the two windows.
        stream = "stream 0 %d %d" % (size[0] // 20, size[1] // 20)
        check(screen.ask(stream, "start") == "started", "\n".join(screen.output()))
        screen.wait_for("the windows side by side on a %s output" % transform,
                        lambda _: screen.edges() and side_by_side(screen.edges()[-1]))
        screen.ask("stop", "stream stopped")
        print("%s: left and right luma %s" % (transform, screen.edges()[-1][:2]))


def case_privacy(work, program):
    work.start_sway(outputs=("1280x720", "800x600"))
    screen = ScreenCheck(work, program)
    unlit = ("privacy: the compositor offers no gamma for 2 of 2 outputs (a headless one has "
             "none, or another program holds it) — they stay lit")
    for episode in (1, 2):
        check(screen.ask("blank", "blank ") == "blank 0", "a headless output counted dark")
        check(screen.ask("blank", "blank ") == "blank 0", "a headless output counted dark")
        screen.ask("restore", "restored")
        wait_for("the unlit line", lambda: screen.log().count(unlit) == episode)
    check(screen.log().count(unlit) == 2, "log:\n" + "\n".join(screen.log()))


def case_lost(work, program):
    work.start_sway()
    screen = ScreenCheck(work, program)
    check(screen.ask("stream 0", "start") == "started", "\n".join(screen.output()))
    screen.wait_for("a frame", lambda _: screen.frames())
    sway = next(p for p in work.procs if "sway" in p.args)
    vqtest.stop_process(sway, signal.SIGKILL)
    screen.wait_for("the stream's end", lambda lines: any(l.startswith("stopped:") for l in lines))
    time.sleep(0.5)
    ends = [l for l in screen.output() if l.startswith("stopped:")]
    check(ends == ["stopped: screen copy of HEADLESS-1: the compositor is gone"],
          "ends: %s" % ends)
    lost = [m for m in screen.log() if m.startswith("wayland: the connection to")]
    check(len(lost) == 1 and "is lost" in lost[0], "log:\n" + "\n".join(screen.log()))
    check(screen.ask("displays", "displays") == "displays failed: the Wayland compositor is gone",
          "displays listed without a compositor")
    check(screen.ask("stream 0", "start").startswith("start failed"),
          "a stream started without a compositor")


CASES = {"stream": case_stream, "outputs": case_outputs, "rotated": case_rotated,
         "privacy": case_privacy,
         "lost": case_lost}


if __name__ == "__main__":
    sys.exit(vqtest.run_case(CASES, sys.argv[1:]))
