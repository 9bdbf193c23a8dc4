#!/usr/bin/env python3
"""Process tests of the GNOME Wayland backend in a private headless GNOME
session (mutter, PipeWire, WirePlumber on a session bus of their own):
  startup  --desktop auto picks gnome there, says so, and says there is no tray;
           --desktop gnome where the bus has no GNOME service is refused
  stream   a Wayland window's colour, then its change, in the decoded stream;
           no VIDEO between two PINGs on the still desktop; a REQ_KEYFRAME on
           it is answered with a keyframe
  displays two monitors: the session starts on the primary (the window's
           colour), DISPLAY_SELECT moves it to the second, DISPLAY_INFO says so
  privacy  a monitor without gamma: the mode says the screens stay lit and
           never claims to be on
  cursor   AT-SPI shapes of a full-screen Wayland window; only the arrow for
           a window whose place on the screen is unknown
  sound    PipeWire's PulseAudio layer: the desktop's tone in the recording,
           the speakers silent during the session and the default again after;
           a silent desktop sends (almost) no AUDIO
Usage: gnome_process_test.py CASE SERVER CLIENT"""

import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media"))
import vqtest  # noqa: E402
from desktop_process_test import (centre_yuv, check_colour, decoded_frame,  # noqa: E402
                                  monitor_rms, read_wav, video_range_yuv)
from vqtest import Server, check, wait_for  # noqa: E402

# desktop_process_test's frame helpers read this size.
WIDTH, HEIGHT = 640, 360
GREEN, MAGENTA = (0x20, 0xA0, 0x40), (0xC0, 0x30, 0xA0)


def hex_colour(rgb):
    return "%02x%02x%02x" % rgb


def pongs(text):
    return [int(n) for n in re.findall(r"^pong at=\S+ videos=(\d+)", text, re.M)]


def case_startup(work, server_bin, client_bin):
    # Without the GNOME session: gnome asked for by name is refused at once.
    server = Server(work, server_bin, client_bin, log_name="refused.log")
    server.start("--test-pattern", "--desktop", "gnome", wait=False)
    check(server.proc.wait(timeout=30) == 4, "a start without GNOME's service did not end with 4")
    msgs = server.messages()
    check(len(msgs) == 1 and msgs[0].startswith(
        "--desktop gnome: the session bus has no org.gnome.Mutter.RemoteDesktop"),
        "log:\n" + server.log())

    display = work.start_gnome()
    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern")
    msgs = server.messages()
    check("desktop: gnome (Wayland (WAYLAND_DISPLAY=%s); screen, input and clipboard through "
          "the compositor's remote-desktop service)" % display in msgs, "log:\n" + server.log())
    server.wait_for_line("tray: no StatusNotifier host on this desktop")
    check(not any(m.startswith("no display") for m in server.messages()),
          "the toolkit found no Wayland display:\n" + server.log())
    check(server.stop() == 0, "the server did not end cleanly")


def case_stream(work, server_bin, client_bin):
    work.start_gnome()
    probe = work.start_wayland_probe(hex_colour(GREEN))
    server = Server(work, server_bin, client_bin)
    server.start("--width", str(WIDTH), "--height", str(HEIGHT), "--fps", "30")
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


def case_displays(work, server_bin, client_bin):
    work.start_gnome(monitors=("1280x720", "800x600"))
    work.start_wayland_probe(hex_colour(GREEN))  # full screen on the primary monitor
    server = Server(work, server_bin, client_bin)
    server.start("--width", str(WIDTH), "--height", str(HEIGHT))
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
    print("last frame (second monitor, only the desktop's background): YUV %s" % (got,))
    check(any(abs(g - w) > 20 for g, w in zip(got, green)),
          "the second monitor shows the window of the first")


def case_privacy(work, server_bin, client_bin):
    # A headless virtual monitor has no CRTC and so no gamma: the mode must say
    # so and never count as on.
    work.start_gnome()
    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern")
    r = subprocess.run(server.client_args("send", "--psk-file", server.psk_file(), "--privacy",
                                          "on", "--pause", "2", "--privacy", "off", "--wait",
                                          "1"),
                       env=work.env, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "client failed: " + r.stdout + r.stderr)
    msgs = server.messages()
    check("privacy overlay unavailable: no monitor could be darkened — the screens stay lit" in
          msgs, "no unavailable line:\n" + server.log())
    check(any(m.startswith("privacy: the compositor offers no gamma") for m in msgs),
          "the blanker did not say why:\n" + server.log())
    check(not any(m.startswith("privacy overlay enabled") for m in msgs),
          "the privacy mode claimed to be on:\n" + server.log())
    check(server.stop() == 0, "the server did not end cleanly")


ATSPI_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "input",
                            "atspi_window.py")


def cursor_shapes(work, server, fullscreen, width, height):
    """The CURSOR_SHAPEs for the pointer over the entry and then the button of
    a GTK window on Wayland (full screen, or as the compositor places it)."""
    env = dict(work.env, GDK_BACKEND="wayland", VQ_FULLSCREEN="1" if fullscreen else "0")
    window = work.spawn([vqtest.GTK_PYTHON, ATSPI_WINDOW, str(width), str(height)], env=env,
                        stdout=subprocess.PIPE, text=True)
    places = {}
    for line in window.stdout:
        parts = line.split()
        if parts[0] == "ready":
            break
        places[parts[0]] = (int(parts[1]) / 1280, int(parts[2]) / 720)
    check(set(places) == {"entry", "button"}, "the window reported %s" % places)
    out = server.client_ok("send", "--wait", "0.5", "--pointer", "%.4f,%.4f" % places["entry"],
                           "--pause", "3", "--pointer", "%.4f,%.4f" % places["button"],
                           "--pause", "3")
    vqtest.stop_process(window)
    return re.findall(r"type=cursorShape .* shape=(\w+)", out)


def case_cursor(work, server_bin, client_bin):
    work.start_gnome()
    work.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
    server = Server(work, server_bin, client_bin)
    server.start("--test-pattern", "--fps", "10", "--width", "320", "--height", "180")
    # A full-screen window's own coordinates are the screen's: the shapes are its.
    got = cursor_shapes(work, server, True, 1280, 720)
    print("full-screen window: shapes %s" % got)
    check(got[:1] == ["arrow"] and "iBeam" in got and "pointingHand" in got and
          got.index("iBeam") < got.index("pointingHand"),
          "over the entry and the button: shapes %s" % got)
    # Elsewhere a window reports positions within itself that are not the
    # screen's: no shape of it is trusted.
    got = cursor_shapes(work, server, False, 640, 360)
    print("window placed by the compositor: shapes %s" % got)
    check(set(got) <= {"arrow"}, "shapes of a window whose place is unknown: %s" % got)
    check(server.stop() == 0, "the server did not end cleanly")


def case_sound(work, server_bin, client_bin):
    work.start_gnome(pulse=True)
    # The stand-in for the computer's speakers (WirePlumber's placeholder sink
    # goes away as soon as a real one exists).
    work.pactl("load-module", "module-null-sink", "sink_name=speakers")
    wait_for("the speakers", lambda: "speakers" in work.pactl("list", "short", "sinks"))
    work.pactl("set-default-sink", "speakers")
    wait_for("the speakers as the default", lambda: work.pactl("get-default-sink") == "speakers")
    tone = work.path("tone.wav")
    r = subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "60",
                        "sine", "440", "vol", "0.5"], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "sox: " + r.stderr)
    player = work.spawn(["paplay", tone])
    wait_for("the tone on the speakers", lambda: (monitor_rms(work.env, "speakers") or 0) > 0.05)

    server = Server(work, server_bin, client_bin)
    server.start("--width", str(WIDTH), "--height", str(HEIGHT))
    during = {}

    def observe():
        end = time.time() + 10
        while work.pactl("get-default-sink") != "velqor_silence" and time.time() < end:
            time.sleep(0.1)
        during["default"] = work.pactl("get-default-sink")
        during["speakers"] = monitor_rms(work.env, "speakers", limit=3.0)

    observer = threading.Thread(target=observe)
    observer.start()
    audio = work.path("a.wav")
    r = subprocess.run(server.client_args("stream", "--psk-file", server.psk_file(), "--seconds",
                                          "6", "--video", work.path("v.h264"), "--audio", audio,
                                          "--timeout", "10"),
                       env=work.env, capture_output=True, text=True, timeout=90)
    observer.join()
    check(r.returncode == 0, "client failed: " + r.stdout + r.stderr)
    print("during the session: default %s, speakers rms %s" % (during.get("default"),
                                                               during.get("speakers")))
    check(during.get("default") == "velqor_silence", "the sound was not routed away")
    check(during.get("speakers") is not None and during["speakers"] < 0.001,
          "the speakers were not silent during the session")
    channels, rate, samples = read_wav(audio)
    tail = samples[len(samples) // 2:]
    rms = (sum(s * s for s in tail) / max(len(tail), 1)) ** 0.5
    print("recorded %d Hz x %d, rms of the second half %.3f" % (rate, channels, rms))
    check(rate == 48000 and channels == 2 and rms > 0.1, "the recording lacks the tone")
    wait_for("the speakers as the default again",
             lambda: work.pactl("get-default-sink") == "speakers")
    check((monitor_rms(work.env, "speakers") or 0) > 0.05, "the tone is not back on the speakers")

    # Nothing plays: PipeWire keeps the output running and records zeros, and
    # a session sends no more than the first half second of them.
    vqtest.stop_process(player)
    r = subprocess.run(server.client_args("stream", "--psk-file", server.psk_file(), "--seconds",
                                          "5", "--video", work.path("v2.h264"), "--audio",
                                          work.path("a2.wav"), "--timeout", "10"),
                       env=work.env, capture_output=True, text=True, timeout=90)
    check(r.returncode == 0, "client failed: " + r.stdout + r.stderr)
    frames = int(re.search(r"audio_frames=(\d+)", r.stdout).group(1))
    print("silent desktop: %d audio frames in 5 s" % frames)
    check(frames <= 48000, "a silent desktop sent %.1f s of sound" % (frames / 48000))
    check(server.stop() == 0, "the server did not end cleanly")


CASES = {"startup": case_startup, "stream": case_stream, "displays": case_displays,
         "privacy": case_privacy, "cursor": case_cursor, "sound": case_sound}


def main(work, case, server_bin, client_bin):
    CASES[case](work, server_bin, client_bin)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(vqtest.run(main, *sys.argv[1:]))
