#!/usr/bin/env python3
"""Process tests of the GNOME Wayland backend in a private headless GNOME
session (mutter, PipeWire, WirePlumber on a session bus of their own):
  startup  --desktop auto picks gnome there, says so, and says there is no tray;
           --desktop gnome where the bus has no GNOME service is refused
  stream   a Wayland window's colour, then its change, in the decoded stream;
           no VIDEO between two PINGs on the still desktop; a REQ_KEYFRAME on
           it is answered with a keyframe
  displays two monitors: the session starts on the primary (the window's
           colour), DISPLAY_SELECT moves it to the second, DISPLAY_INFO says so;
           the second stands upright, so its picture has black bars left and
           right, and clicks on the picture land on the window of the second
           monitor where the picture shows them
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
from desktop_process_test import check_colour, decoded_frame, monitor_rms, read_wav  # noqa: E402
from vqtest import Server, check, wait_for  # noqa: E402
from wayland_checks import (HEIGHT, MAGENTA, WIDTH, check_displays, check_privacy,  # noqa: E402
                            check_stream, hex_colour, stream_then_kill_compositor)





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
    check_stream(work, server_bin, client_bin)


# The second monitor in the layout (mutter puts it right of the first) and
# its size; upright, so a 16:9 picture of it has bars beside it.
SECOND_X, SECOND_W, SECOND_H = 1280, 720, 1280


def picture_columns(data):
    """The first and last column that is not black, the same on rows at a
    tenth, half and nine tenths of the frame's height."""
    spans = set()
    for y in (HEIGHT // 10, HEIGHT // 2, HEIGHT * 9 // 10):
        lit = [x for x in range(WIDTH) if data[y * WIDTH + x] > 60]  # black is Y 16
        check(lit, "row %d of the frame is black" % y)
        spans.add((lit[0], lit[-1]))
    check(max(s[0] for s in spans) - min(s[0] for s in spans) <= 1 and
          max(s[1] for s in spans) - min(s[1] for s in spans) <= 1,
          "the picture's edges differ between rows: %s" % spans)
    return min(spans)


def case_displays(work, server_bin, client_bin):
    work.start_gnome(monitors=("1280x720", "%dx%d" % (SECOND_W, SECOND_H)))
    second = work.start_wayland_probe(hex_colour(MAGENTA), at=(SECOND_X, 0))
    check(second.output()[0] == "monitor %d 0 %d %d" % (SECOND_X, SECOND_W, SECOND_H),
          "the second window is on %s" % second.output()[0])
    server, video = check_displays(work, server_bin, client_bin)

    _, data = decoded_frame(video, -1, work.dir)
    check_colour(data, MAGENTA, "last frame (the second monitor's window)")
    left, right = picture_columns(data)
    shown = right + 1 - left
    print("second monitor: picture in columns %d..%d of %d" % (left, right, WIDTH))
    want = HEIGHT * SECOND_W / SECOND_H  # its width at the stream's full height
    check(abs(shown - want) <= 4 and abs(left - (WIDTH - 1 - right)) <= 2,
          "not a picture %.1f columns wide between two equal bars" % want)

    # Clicks at fractions of the picture, as a phone showing it sends them:
    # each lands where the picture shows it (a picture column is 3.6 units).
    taps = ((0.5, 0.25), (0.9, 0.8))
    mark = 0

    def pressed_at(lines):
        # GTK may report a press twice (window and widget): one per place.
        found = []
        for e in second.since(mark, "button"):
            if e[0] == "press" and (int(e[2]), int(e[3])) not in found:
                found.append((int(e[2]), int(e[3])))
        return found if len(found) >= len(taps) else None

    # Clicks before the switch has finished still land on the primary: a busy
    # machine gets a longer pause before them, in a session of its own.
    places = None
    for pause in ("2", "6", "12"):
        args = ["send", "--wait", "0.5", "--type", "displaySelect", "--payload", "01",
                "--pause", pause]
        for fx, fy in taps:
            args += ["--click", "%.5f,%.5f" % ((left + fx * shown) / WIDTH, fy), "--pause", "0.5"]
        mark = len(second.events())
        server.client_ok(*args, timeout=90)
        try:
            places = second.wait_for("two clicks on the second monitor's window", pressed_at,
                                     limit=10)
            break
        except vqtest.Failure:
            print("no clicks on the second monitor after a %s s pause: again" % pause)
    check(places, "no clicks on the second monitor's window after three tries")
    for (fx, fy), (x, y) in zip(taps, places):
        print("click at %.2f,%.2f of the picture: window position %d,%d" % (fx, fy, x, y))
        check(abs(x - fx * SECOND_W) <= 4 and abs(y - fy * SECOND_H) <= 1,
              "a click at %.2f,%.2f of the picture landed at %d,%d, not %.0f,%.0f" %
              (fx, fy, x, y, fx * SECOND_W, fy * SECOND_H))
    check(server.stop() == 0, "the server did not end cleanly")


def case_privacy(work, server_bin, client_bin):
    # A headless virtual monitor has no CRTC and so no gamma.
    work.start_gnome()
    check_privacy(work, server_bin, client_bin, "privacy: the compositor offers no gamma")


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


def case_compositor_gone(work, server_bin, client_bin):
    """mutter killed while a client streams: BYE normal to the client, the
    speakers the default output again, exit 0, no control socket left."""
    work.start_gnome(pulse=True)
    work.pactl("load-module", "module-null-sink", "sink_name=speakers")
    wait_for("the speakers", lambda: "speakers" in work.pactl("list", "short", "sinks"))
    work.pactl("set-default-sink", "speakers")
    server = Server(work, server_bin, client_bin)
    server.start("--width", str(WIDTH), "--height", str(HEIGHT))
    stream_then_kill_compositor(work, server, "mutter", lambda: wait_for(
        "the speakers routed away", lambda: work.pactl("get-default-sink") == "velqor_silence",
        server.proc))
    check(work.pactl("get-default-sink") == "speakers", "the speakers are not the default again")
    print("compositor gone: BYE, speakers back, exit 0, nothing left behind: ok")


CASES = {"startup": case_startup, "stream": case_stream, "displays": case_displays,
         "privacy": case_privacy, "cursor": case_cursor, "sound": case_sound,
         "compositor-gone": case_compositor_gone}


if __name__ == "__main__":
    sys.exit(vqtest.run_case(CASES, sys.argv[1:]))
