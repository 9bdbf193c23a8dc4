#!/usr/bin/env python3
"""Process test of screen-capture mode: velqor-server on a private Xvfb screen
and a private PulseAudio daemon (a null sink "speakers" as the default output),
recorded by `velqor-client stream`. Checks that the recorded video shows the
screen's colour and its change, that the recorded sound is the tone playing on
the desktop while the speakers' own output stays silent, and that the speakers
are the default output again once the client has left.
Usage: desktop_process_test.py SERVER CLIENT"""

import array
import math
import os
import select
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Server, check, missing_tools, run, wait_for  # noqa: E402

WIDTH, HEIGHT, FPS, SECONDS = 640, 360, 30, 6
BLUE, RED = (0x20, 0x50, 0xC0), (0xC0, 0x30, 0x20)
TONE_HZ = 440


def video_range_yuv(rgb):
    """BT.601 video-range Y, Cb, Cr of an 8-bit RGB colour."""
    r, g, b = (c / 255.0 for c in rgb)
    y = 16 + 65.481 * r + 128.553 * g + 24.966 * b
    cb = 128 - 37.797 * r - 74.203 * g + 112.0 * b
    cr = 128 + 112.0 * r - 93.786 * g - 18.214 * b
    return y, cb, cr


def paint_root(env, work, rgb):
    image = os.path.join(work, "root-%02x%02x%02x.png" % rgb)
    r = subprocess.run(["convert", "-size", "1280x720", "xc:#%02x%02x%02x" % rgb, image],
                       capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, "convert: " + r.stderr)
    # display sets the root background and exits with status 1 even when it
    # worked; the recorded frames show whether it did.
    subprocess.run(["display", "-window", "root", image], env=env, capture_output=True,
                   timeout=30)


def monitor_rms(env, sink, seconds=0.5, limit=5.0):
    """RMS of `seconds` of what `sink`'s monitor carries, recorded as float mono
    through a pipe (parec writes to a pipe as fragments come). A new recording
    can take a while to start on a loaded machine: waits up to `limit`."""
    proc = subprocess.Popen(["parec", "--latency-msec=50", "--device=" + sink + ".monitor",
                             "--format=float32le", "--channels=1", "--rate=48000"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    data = b""
    wanted = int(48000 * seconds) * 4
    end = time.time() + limit
    try:
        while len(data) < wanted and time.time() < end:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    if len(data) < wanted:
        return None
    samples = array.array("f")
    samples.frombytes(data[:wanted])
    return math.sqrt(sum(s * s for s in samples) / len(samples))


def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"RIFF" and data[8:12] == b"WAVE", "not a WAV file")
    pos, channels, rate, samples = 12, 0, 0, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            channels, rate = struct.unpack("<HI", body[2:8])
        elif tag == b"data":
            samples = array.array("f")
            samples.frombytes(body[:len(body) // 4 * 4])
        pos += 8 + size + (size & 1)
    check(samples is not None and channels, "WAV without fmt or data")
    return channels, rate, samples


def decoded_frame(video, index, work):
    """The Y, U and V planes of decoded frame `index` (negative: from the end)."""
    count = int(subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0", video],
        capture_output=True, text=True, timeout=60).stdout.strip() or 0)
    check(count > 0, "no decodable frames")
    if index < 0:
        index += count
    out = os.path.join(work, "frame.yuv")
    r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", video, "-vf",
                        "select=eq(n\\,%d)" % index, "-frames:v", "1", "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", out], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and r.stderr == "", "ffmpeg: " + r.stderr)
    data = open(out, "rb").read()
    check(len(data) == WIDTH * HEIGHT * 3 // 2, "frame size %d" % len(data))
    return count, data


def centre_yuv(data):
    y = data[(HEIGHT // 2) * WIDTH + WIDTH // 2]
    chroma = (HEIGHT // 4) * (WIDTH // 2) + WIDTH // 4
    u = data[WIDTH * HEIGHT + chroma]
    v = data[WIDTH * HEIGHT + WIDTH * HEIGHT // 4 + chroma]
    return y, u, v


def check_colour(data, rgb, what):
    got = centre_yuv(data)
    want = video_range_yuv(rgb)
    print("%s: YUV %s, expected %s" % (what, got, tuple(round(c) for c in want)))
    check(all(abs(g - w) <= 12 for g, w in zip(got, want)),
          "%s shows YUV %s instead of %s" % (what, got, tuple(round(c) for c in want)))


def check_latency(client_output):
    """Capture-to-arrival latency as the client measures it (frame pts on the
    monotonic clock against its arrival, same host): it must be measured, and
    a mean beyond a second would mean frames pile up somewhere."""
    summary = [l for l in client_output.splitlines() if l.startswith("summary")]
    check(summary, "the client printed no summary")
    field = [f for f in summary[-1].split() if f.startswith("latency_ms=")]
    check(field and field[0] != "latency_ms=n/a", "the client measured no latency")
    mean, worst = (float(v) for v in field[0].split("=", 1)[1].split("/"))
    print("latency capture to client: mean %.1f ms, max %.1f ms" % (mean, worst))
    check(0 <= mean < 1000, "mean latency %.1f ms" % mean)


def main(work, server_bin, client_bin):
    missing = missing_tools("Xvfb", "pulseaudio", "pactl", "paplay", "parecord", "sox",
                            "convert", "display", "ffmpeg", "ffprobe")
    if missing:
        print("SKIP:", " ".join(missing), "not installed")
        return SKIP
    work.start_xvfb()
    work.start_pulse()
    env = work.env

    paint_root(env, work.dir, BLUE)
    tone = work.path("tone.wav")
    r = subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                        "60", "sine", str(TONE_HZ), "vol", "0.5"], capture_output=True,
                       text=True, timeout=60)
    check(r.returncode == 0, "sox: " + r.stderr)
    work.spawn(["paplay", tone])
    time.sleep(0.5)
    check(work.pactl("get-default-sink") == "speakers", "speakers are not the default")
    speakers_before = monitor_rms(env, "speakers")
    print("speakers before the session: rms %s" % speakers_before)
    check(speakers_before and speakers_before > 0.05, "the tone does not reach the speakers")

    server = Server(work, server_bin, client_bin)
    server.start("--width", str(WIDTH), "--height", str(HEIGHT), "--fps", str(FPS))

    video, audio = work.path("v.h264"), work.path("a.wav")
    during = {}

    def while_streaming():
        # Routing follows AUTH; a slow (sanitizer) build gets there later.
        end = time.time() + 10
        while work.pactl("get-default-sink") != "velqor_silence" and time.time() < end:
            time.sleep(0.1)
        during["default"] = work.pactl("get-default-sink")
        during["speakers"] = monitor_rms(env, "speakers", limit=3.0)

    def change_screen():
        time.sleep(3.0)
        paint_root(env, work.dir, RED)

    observer = threading.Thread(target=while_streaming)
    painter = threading.Thread(target=change_screen)
    observer.start()
    painter.start()
    r = subprocess.run(server.client_args("stream", "--psk-file", server.psk_file(), "--seconds",
                                          str(SECONDS), "--video", video, "--audio", audio,
                                          "--timeout", "10"),
                       env=env, capture_output=True, text=True, timeout=90)
    observer.join()
    painter.join()
    print(r.stdout, end="")
    check(r.returncode == 0, "client failed (%d): %s" % (r.returncode, r.stdout + r.stderr))
    check_latency(r.stdout)

    print("during the session: default sink %s, speakers rms %s" %
          (during.get("default"), during.get("speakers")))
    check(during.get("default") == "velqor_silence", "the sound was not routed away")
    check(during.get("speakers") is not None and during["speakers"] < 0.001,
          "the speakers were not silent during the session")

    # The client has said goodbye: the speakers come back.
    wait_for("the speakers are back", lambda: work.pactl("get-default-sink") == "speakers",
             limit=10)
    speakers_after = monitor_rms(env, "speakers")
    print("speakers after the session: rms %s" % speakers_after)
    check(speakers_after and speakers_after > 0.05, "the tone is not back on the speakers")
    messages = server.log()
    check("system audio muted (prev=0)" in messages, "no mute line")
    check("system audio restored to muted=0" in messages, "no restore line")

    count, first = decoded_frame(video, 0, work.dir)
    check_colour(first, BLUE, "first frame")
    _, last = decoded_frame(video, -1, work.dir)
    check_colour(last, RED, "last frame (%d frames)" % count)

    channels, rate, samples = read_wav(audio)
    check(channels == 2 and rate == 48000, "WAV is %d ch at %d Hz" % (channels, rate))
    left = samples[0::2]
    # Sound starts once the capture has connected to the sound server.
    check(len(left) >= rate, "only %d audio frames" % len(left))
    rms = math.sqrt(sum(s * s for s in left) / len(left))
    crossings = sum(1 for a, b in zip(left, left[1:]) if a < 0 <= b)
    frequency = crossings * rate / len(left)
    print("recorded sound: rms %.3f, about %.0f Hz" % (rms, frequency))
    check(rms > 0.05, "the recorded sound is silent")
    check(abs(frequency - TONE_HZ) < 25, "the recorded tone is %.0f Hz" % frequency)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(run(main, sys.argv[1], sys.argv[2]))
