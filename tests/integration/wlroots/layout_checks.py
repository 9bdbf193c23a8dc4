"""What velqor-server must do with a layout of outputs of different shapes,
turns and scales (the wlroots stream test's layout case): a tap lands where
the shown output's picture shows it, a turned output streams upright with
black bars beside it, and an output unplugged while shown falls back to the
primary with the video going on."""

import re

import vqtest
from desktop_process_test import decoded_frame
from vqtest import GTK_PYTHON, LineProcess, WaylandProbe, check, wait_for

# desktop_process_test's decoded_frame reads this size.
WIDTH, HEIGHT = 640, 360
# Luma above this is picture, below it a black bar (video-range black is 16).
BAR_LUMA = 40


class OutputProbe(WaylandProbe):
    """The probe window full screen on output `name`, its errors in their own log."""

    def __init__(self, work, name, colour):
        work.swaymsg("focus output " + name)
        env = dict(work.env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1")
        LineProcess.__init__(self, work, [GTK_PYTHON, "-u", work.user_binary(self.SCRIPT), colour],
                             "probe-%s.log" % name, env=env)
        self.wait_for("the probe window on " + name, lambda lines: "ready" in lines)

    def presses(self):
        return [(int(e[2]), int(e[3])) for e in self.since(0, "button") if e[0] == "press"]


def ideal_picture(width, height):
    """Where a width x height picture shows in the stream: its shape kept,
    centred, in fractional stream pixels (x, y, width, height)."""
    scale = min(WIDTH / width, HEIGHT / height)
    return ((WIDTH - width * scale) / 2, (HEIGHT - height * scale) / 2, width * scale,
            height * scale)


def landing(size, fx, fy):
    """Where a tap at stream fractions (fx, fy) belongs on an output of `size`
    (its logical width and height), in its coordinates: on a bar, at its
    nearest edge. With the tolerance: 1.5 stream pixels in output units."""
    px, py, pw, ph = ideal_picture(*size)
    x = min(max((fx * WIDTH - px) / pw * size[0], 0), size[0] - 1)
    y = min(max((fy * HEIGHT - py) / ph * size[1], 0), size[1] - 1)
    return (x, y), 1.5 * size[0] / pw


def check_taps(server, probes, rects, taps):
    """`taps`: (display index, output name, (fx, fy)), grouped by display:
    each group's DISPLAY_SELECT, then its clicks, land on that output's probe
    window where its picture shows them, and nowhere else."""
    args, wanted = [], {name: [] for name in probes}
    for index, name, (fx, fy) in taps:
        if not args or args[-1][0] != index:
            args.append((index, []))
        args[-1][1].append("%s,%s" % (fx, fy))
        wanted[name].append(landing(rects[name][2:], fx, fy))
    command = []
    for index, points in args:
        # The new view comes with the new capture: the clicks wait for it.
        command += ["--type", "displaySelect", "--payload", "%02x" % index, "--pause", "2"]
        for point in points:
            command += ["--click", point]
    server.client_ok("send", *command, "--wait", "0.5")
    for name, probe in probes.items():
        want = wanted[name]
        probe.wait_for("%d clicks on %s" % (len(want), name), lambda lines: len(
            [e for e in probe.since(0, "button") if e[0] == "release"]) >= len(want))
        got = probe.presses()
        print("%s: pressed at %s, wanted %s" % (
            name, got, [(round(x), round(y)) for (x, y), _ in want]))
        # GTK may report one press twice; the distinct ones in order count.
        distinct = [p for i, p in enumerate(got) if i == 0 or got[i - 1] != p]
        check(len(distinct) == len(want), "%s got %d presses, wanted %d" % (
            name, len(distinct), len(want)))
        for (x, y), ((wx, wy), tolerance) in zip(distinct, want):
            check(abs(x - wx) <= tolerance and abs(y - wy) <= tolerance,
                  "a tap for %s,%s on %s landed at %s,%s" % (round(wx), round(wy), name, x, y))


def bar_edges(row):
    """The first and last column of picture (not bar) in a row of luma."""
    picture = [x for x, luma in enumerate(row) if luma > BAR_LUMA]
    check(picture, "the row is all black")
    return picture[0], picture[-1]


def luma(data, x, y):
    return data[y * WIDTH + x]


def check_portrait(data, size):
    """A turned output's picture: upright (the window's entry row on top, the
    sides the window's colour), of its shape, centred, black bars beside it."""
    px, _, pw, _ = ideal_picture(*size)
    left, right = bar_edges(data[(HEIGHT // 2) * WIDTH:(HEIGHT // 2 + 1) * WIDTH])
    print("portrait picture: columns %d to %d, wanted %.1f to %.1f" % (left, right, px,
                                                                        px + pw - 1))
    check(abs(left - px) <= 2 and abs(right - (px + pw - 1)) <= 2,
          "the picture spans columns %d to %d, not %.1f to %.1f" % (left, right, px, px + pw - 1))
    centre = (left + right) // 2
    body = luma(data, centre, HEIGHT // 2)
    top = luma(data, centre, 3)
    sides = (luma(data, left + 3, HEIGHT // 2), luma(data, right - 3, HEIGHT // 2),
             luma(data, centre, HEIGHT - 4))
    print("luma: entry row %d, window %d, its left, right and bottom %s" % (top, body, sides))
    check(top > body + 40, "no light entry row on top: the picture is not upright")
    check(all(abs(s - body) <= 12 for s in sides), "the window's sides differ: turned")


def check_unplug_falls_back(work, server, unplug, probes, name, index, count, size):
    """Streams output `name` (`index` of `count`), unplugs it: its picture
    was upright with bars, the server falls back to the primary and says so
    in DISPLAY_INFO, and pictures of the primary keep coming."""
    video, log = work.path("layout.h264"), work.path("layout-client.log")
    client = work.spawn(server.client_args(
        "stream", "--psk-file", server.psk_file(), "--seconds", "8", "--video", video,
        "--display-select", "%d@1" % index, "--frame-times", "--timeout", "10"),
        log_name="layout-client.log")

    def frames(after=None):
        """The VIDEO frames so far, or those after the line `after`."""
        lines = vqtest.log_text(log).splitlines()
        if after is not None:
            at = next((i for i, line in enumerate(lines) if line.startswith(after)), None)
            lines = [] if at is None else lines[at:]
        return sum(line.startswith("video arrival_us=") for line in lines)

    def fresh_picture(what, after, colour):
        """Waits for a frame after `after`, then repaints the windows and
        waits for one more: the first keyframe after a switch may still show
        the previous display, a later frame cannot. Its index."""
        wait_for(what, lambda: frames(after) >= 1, proc=client)
        sent = frames()
        for probe in probes.values():
            probe.send("colour " + colour)
        wait_for(what + " repainted", lambda: frames() > sent, proc=client)
        return frames() - 1

    shown = "event displayInfo count=%d index=%d" % (count, index)
    portrait = fresh_picture("a picture of " + name, shown, "c08030")
    unplug(name)
    server.wait_for_line("capture shows the primary display instead")
    fallen = "event displayInfo count=%d index=0" % (count - 1)
    primary = fresh_picture("a picture after the fallback", fallen, "3060c0")
    check(client.wait(timeout=60) == 0, "the client failed:\n" + vqtest.log_text(log))
    infos = re.findall(r"^event displayInfo count=(\d+) index=(\d+)", vqtest.log_text(log), re.M)
    print("DISPLAY_INFO:", infos)
    check(infos[-1] == (str(count - 1), "0"), "the fallback was not reported last")
    _, data = decoded_frame(video, portrait, work.dir)
    check_portrait(data, size)
    _, data = decoded_frame(video, primary, work.dir)
    left, right = bar_edges(data[(HEIGHT // 2) * WIDTH:(HEIGHT // 2 + 1) * WIDTH])
    check((left, right) == (0, WIDTH - 1),
          "the primary's picture spans columns %d to %d, not the stream" % (left, right))
