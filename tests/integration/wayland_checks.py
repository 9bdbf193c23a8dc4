"""What every Wayland backend must show through velqor-server, once its
session runs (the GNOME and wlroots process tests start their own): the
stream, the display switch and the privacy mode without gamma."""

import os
import re
import subprocess

import vqtest
from desktop_process_test import centre_yuv, check_colour, decoded_frame, video_range_yuv
from vqtest import Server, check, wait_for

# desktop_process_test's frame helpers read this size.
WIDTH, HEIGHT = 640, 360
GREEN, MAGENTA = (0x20, 0xA0, 0x40), (0xC0, 0x30, 0xA0)


def hex_colour(rgb):
    return "%02x%02x%02x" % rgb


def pongs(text):
    return [int(n) for n in re.findall(r"^pong at=\S+ videos=(\d+)", text, re.M)]


def check_stream(work, server_bin, client_bin, *server_args):
    """In the Wayland session started: the probe window's colour, then its
    change, in the decoded stream; no VIDEO between two PINGs on the still
    desktop; a REQ_KEYFRAME on it answered with a keyframe."""
    probe = work.start_wayland_probe(hex_colour(GREEN))
    server = Server(work, server_bin, client_bin)
    server.start(*server_args, "--width", str(WIDTH), "--height", str(HEIGHT), "--fps", "30")
    video, log = work.path("v.h264"), work.path("client.log")
    seconds, pings, keyframe_at, change_at = 16, (4, 8), 12, 9
    args = ["stream", "--psk-file", server.psk_file(), "--seconds", str(seconds), "--video",
            video, "--timeout", "10", "--frame-times", "--keyframe-at", str(keyframe_at)]
    for at in pings:
        args += ["--ping-at", str(at)]
    client = work.spawn(server.client_args(*args), log_name="client.log")
    wait_for("both PONGs", lambda: len(pongs(vqtest.log_text(log))) == 2, proc=client,
             limit=pings[1] + 30)
    first, second = pongs(vqtest.log_text(log))
    print("VIDEO frames by the PONGs at %ds and %ds: %d, %d" % (pings[0], pings[1], first,
                                                                second))
    check(first >= 1, "no first frame within %d s" % pings[0])
    check(second == first, "a still desktop sent %d VIDEO frames in %d s" % (second - first,
                                                                             pings[1] - pings[0]))
    before = len(re.findall(r"^video arrival_us=", vqtest.log_text(log), re.M))
    probe.send("colour " + hex_colour(MAGENTA))
    wait_for("the changed picture",
             lambda: len(re.findall(r"^video arrival_us=", vqtest.log_text(log), re.M)) > before,
             proc=client, limit=30)
    check(client.wait(timeout=seconds + 60) == 0, "the client failed:\n" + vqtest.log_text(log))
    text = vqtest.log_text(log)
    lines = text.splitlines()
    request = next(i for i, l in enumerate(lines) if l.startswith("sent reqKeyframe"))
    after = [l for l in lines[request:] if l.startswith("video arrival_us=")]
    check(after and after[0].endswith("keyframe=1"),
          "REQ_KEYFRAME on the still desktop was not answered with a keyframe")
    count, data = decoded_frame(video, 0, work.dir)
    check_colour(data, GREEN, "first frame")
    _, data = decoded_frame(video, -1, work.dir)
    check_colour(data, MAGENTA, "last frame")
    print("decoded %d frames; %d after the keyframe request" % (count, len(after)))


def check_displays(work, server_bin, client_bin, *server_args):
    """In a session started with two monitors: the session starts on the
    first (the window's colour), DISPLAY_SELECT moves it to the second,
    DISPLAY_INFO says so. Returns the server, still running, and the video."""
    work.start_wayland_probe(hex_colour(GREEN))  # full screen on the primary monitor
    server = Server(work, server_bin, client_bin)
    server.start(*server_args, "--width", str(WIDTH), "--height", str(HEIGHT))
    video = work.path("v.h264")
    r = subprocess.run(server.client_args("stream", "--psk-file", server.psk_file(), "--seconds",
                                          "8", "--video", video, "--display-select", "1@3",
                                          "--timeout", "10"),
                       env=work.env, capture_output=True, text=True, timeout=90)
    check(r.returncode == 0, "client failed: " + r.stdout + r.stderr)
    infos = re.findall(r"^event displayInfo count=(\d+) index=(\d+)", r.stdout, re.M)
    print("DISPLAY_INFO:", infos)
    check(infos and infos[0] == ("2", "0"), "the session did not start on display 0 of 2")
    check(infos[-1] == ("2", "1"), "the switch to display 1 was not reported")
    check(any(m.startswith("capture started display=2/2") for m in server.messages()),
          "the server did not switch:\n" + server.log())
    _, data = decoded_frame(video, 0, work.dir)
    check_colour(data, GREEN, "first frame (primary monitor)")
    _, data = decoded_frame(video, -1, work.dir)
    got, green = centre_yuv(data), video_range_yuv(GREEN)
    print("last frame (second monitor): YUV %s" % (got,))
    check(any(abs(g - w) > 20 for g, w in zip(got, green)),
          "the second monitor shows the window of the first")
    return server, video


def check_privacy(work, server_bin, client_bin, blanker_line, *server_args):
    """In a session whose monitors have no gamma: the mode says the screens
    stay lit, the blanker says why (`blanker_line`) once, and the mode never
    claims to be on."""
    server = Server(work, server_bin, client_bin)
    server.start(*server_args, "--test-pattern")
    r = subprocess.run(server.client_args("send", "--psk-file", server.psk_file(), "--privacy",
                                          "on", "--pause", "2", "--privacy", "off", "--wait",
                                          "1"),
                       env=work.env, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "client failed: " + r.stdout + r.stderr)
    msgs = server.messages()
    check("privacy overlay unavailable: no monitor could be darkened — the screens stay lit" in
          msgs, "no unavailable line:\n" + server.log())
    check(sum(m.startswith(blanker_line) for m in msgs) == 1,
          "the blanker did not say why, once:\n" + server.log())
    check(not any(m.startswith("privacy overlay enabled") for m in msgs),
          "the privacy mode claimed to be on:\n" + server.log())
    check(server.stop() == 0, "the server did not end cleanly")


def stream_then_kill_compositor(work, server, compositor, while_streaming=None):
    """A client streams, the compositor named `compositor` is killed: the
    client gets BYE normal, the server ends with 0 through its clean-up and
    leaves no control socket; `while_streaming()` runs before the kill."""
    client = work.spawn(server.client_command("stream", "--seconds", "60", "--video",
                                              work.path("v.h264"), answer_wait=None),
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    server.wait_for_line("capture started")
    if while_streaming:
        while_streaming()
    socket = os.path.join(work.runtime, "velqor", "control.sock")
    check(os.path.exists(socket), "no control socket while running")
    killed = next(p for p in work.procs if compositor in " ".join(map(str, p.args)))
    killed.kill()
    check(server.proc.wait(timeout=30) == 0, "the server ended with %s:\n%s"
          % (server.proc.returncode, server.log()))
    out, _ = client.communicate(timeout=30)
    check("server bye normal" in out, "the client got no BYE normal:\n" + out[-2000:])
    check(not os.path.exists(socket), "the control socket stayed behind")
    check("Wayland compositor gone — shutting down" in server.log(), "no line:\n" + server.log())
