#!/usr/bin/env python3
"""Process tests of velqor-server in screen mode against a sound server or an X
server that misbehaves, on a private Xvfb and a private PulseAudio daemon:
  stall    the daemon is stopped (SIGSTOP) while a session starts: a second
           connection still gets WELCOME and PONG promptly, as the session
           strands never wait for the sound server;
  restart  the daemon is killed and started again during a session: one log
           line for the loss, one for the return, the speakers are routed away
           again, and the next session has sound;
  late     the session starts while the daemon is down: once it starts, the
           same session routes the speakers away and streams the desktop's tone;
  display_lost  the X server is killed while a client streams, another has
           the privacy mode on and a tone plays: both clients get their BYE,
           the privacy mode ends, the server logs one line and exits 0, and the
           tone is back on the speakers with the silent sink gone.
Usage: sound_server_test.py CASE SERVER CLIENT"""

import os
import signal
import subprocess
import sys
import time

# Same folder: the desktop test's WAV reader.
from desktop_process_test import read_wav
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Failure, Server, check, missing_tools, run, stop_process, wait_for  # noqa: E402

SILENT = "velqor_silence"


def start_desktop(work, server_bin, client_bin):
    work.start_xvfb()
    work.start_pulse()
    return Server(work, server_bin, client_bin).start("--width", "320", "--height", "180",
                                                      "--fps", "15")


def stream(work, server, seconds, audio):
    return work.spawn(server.client_command("stream", "--seconds", str(seconds), "--video",
                                            work.path("v.h264"), "--audio", audio,
                                            answer_wait=30),
                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def play_tone(work):
    tone = work.path("tone.wav")
    if not os.path.exists(tone):
        r = subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                            "120", "sine", "440", "vol", "0.5"], capture_output=True,
                           text=True, timeout=60)
        check(r.returncode == 0, "sox: " + r.stderr)
    return work.spawn(["paplay", tone], stdout=None)


def case_stall(work, server_bin, client_bin):
    server = start_desktop(work, server_bin, client_bin)
    pid = work.pulse_pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        first = stream(work, server, 30, work.path("a1.wav"))
        # The first session is starting its capture against the stopped daemon.
        wait_for("the first session is authenticated",
                 lambda: "auth OK, starting capture+encode" in server.messages())
        time.sleep(0.3)
        started = time.time()
        r = subprocess.run(server.client_command("ping", answer_wait=20), env=work.env,
                           capture_output=True, text=True, timeout=60)
        took = time.time() - started
        check(r.returncode == 0, "ping failed (%d): %s" % (r.returncode, r.stdout + r.stderr))
        # "auth OK" carries the WELCOME's size; then the PONG.
        check("auth OK: " in r.stdout and "pong seq=" in r.stdout, "ping: %s" % r.stdout)
        print("WELCOME, AUTH_OK and PONG with the sound server stopped: %.2f s" % took)
        # The sound server's own time-out is 3 s; a strand waiting for it
        # would show as at least that.
        check(took < 2.5, "the second connection waited %.2f s" % took)
        stop_process(first)
    finally:
        os.kill(pid, signal.SIGCONT)
    # Once the daemon runs again nothing is left routed away.
    wait_for("the speakers are back", lambda: work.pactl("get-default-sink") == "speakers")


def loud(samples, channels):
    peak = max((abs(s) for s in samples[len(samples) // 2:]), default=0.0)
    return peak > 0.1


def case_restart(work, server_bin, client_bin):
    server = start_desktop(work, server_bin, client_bin)
    first = stream(work, server, 120, work.path("a1.wav"))
    wait_for("the speakers are routed away", lambda: work.pactl("get-default-sink") == SILENT)

    work.stop_pulse()
    wait_for("the loss is logged", lambda: any(
        m.startswith("audio: sound server connection lost") or
        m.startswith("audio: capture stream failed") for m in server.messages()))
    time.sleep(1)
    work.start_pulse(restart=True)
    wait_for("the capture comes back",
             lambda: "audio: sound server back — capture resumed" in server.messages())
    wait_for("the speakers are routed away again",
             lambda: work.pactl("get-default-sink") == SILENT)
    check(first.poll() is None, "the session ended with the sound server")
    msgs = server.messages()
    losses = [m for m in msgs if m.startswith("audio: sound server connection lost")
              or m.startswith("audio: capture stream failed")]
    check(len(losses) == 1, "loss lines: %r" % losses)
    check(msgs.count("audio: sound server back — capture resumed") == 1, "return lines")
    stop_process(first)
    wait_for("the speakers are back", lambda: work.pactl("get-default-sink") == "speakers")

    # The next session has sound.
    play_tone(work)
    audio = work.path("a2.wav")
    second = stream(work, server, 4, audio)
    out, _ = second.communicate(timeout=90)
    check(second.returncode == 0, "second session failed: %s" % out)
    channels, rate, samples = read_wav(audio)
    check(rate == 48000 and channels == 2, "format %s Hz x %s" % (rate, channels))
    check(len(samples) > 48000 * 2, "only %d samples" % len(samples))
    check(loud(samples, channels), "the next session's sound is silent")
    print("next session: %.1f s of sound" % (len(samples) / 2 / 48000))


def case_late(work, server_bin, client_bin):
    server = start_desktop(work, server_bin, client_bin)
    work.stop_pulse()
    audio = work.path("a1.wav")
    client = stream(work, server, 15, audio)
    wait_for("the session waits for the sound server", lambda: any(
        m.startswith("audio: no sound server") and
        m.endswith(" — capture starts when the sound server answers")
        for m in server.messages()), proc=client)
    work.start_pulse(restart=True)
    wait_for("the capture starts",
             lambda: "audio: sound server answers — capture started" in server.messages(),
             proc=client)
    wait_for("the speakers are routed away", lambda: work.pactl("get-default-sink") == SILENT,
             proc=client)
    play_tone(work)
    out, _ = client.communicate(timeout=90)
    check(client.returncode == 0, "the session failed: %s" % out)
    channels, rate, samples = read_wav(audio)
    check(rate == 48000 and channels == 2, "format %s Hz x %s" % (rate, channels))
    check(len(samples) > 48000 * 2, "only %d samples" % len(samples))
    check(loud(samples, channels), "the session's sound is silent")
    print("late sound server: %.1f s of sound in the same session" % (len(samples) / 2 / 48000))
    wait_for("the speakers are back", lambda: work.pactl("get-default-sink") == "speakers")


def playing_on(work):
    """The names of the sinks the playing streams go to."""
    names = dict(line.split("\t")[:2] for line in work.pactl("list", "short", "sinks").splitlines())
    return {names.get(line.split("\t")[1])
            for line in work.pactl("list", "short", "sink-inputs").splitlines()}


def case_display_lost(work, server_bin, client_bin):
    work.start_xvfb()
    xvfb = work.procs[-1]
    work.start_pulse()
    server = Server(work, server_bin, client_bin).start("--width", "320", "--height", "180",
                                                        "--fps", "15")
    play_tone(work)
    client = stream(work, server, 120, work.path("a1.wav"))
    wait_for("the speakers are routed away", lambda: work.pactl("get-default-sink") == SILENT,
             proc=client)
    wait_for("the tone is routed away", lambda: playing_on(work) == {SILENT})
    privacy = work.spawn(server.client_command("send", "--wait", "120", "--privacy", "on",
                                               answer_wait=30),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wait_for("the privacy mode is on", lambda: any(
        m.startswith("privacy overlay enabled") for m in server.messages()), proc=privacy)

    xvfb.kill()
    killed = time.time()
    try:
        status = server.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the server kept running after its X server was killed")
    took = time.time() - killed
    out, _ = client.communicate(timeout=30)
    privacy_out, _ = privacy.communicate(timeout=30)
    print("X server killed: the server exited %s after %.2f s" % (status, took))
    check(status == 0, "exit status %s" % status)
    # Generous for a loaded machine; the BYE flush alone may take 1 s.
    check(took < 10, "the server took %.2f s to end" % took)
    check("server bye normal" in out, "the streaming client got no BYE: %s" % out)
    check("server bye normal" in privacy_out, "the privacy client got no BYE: %s" % privacy_out)
    check("privacy overlay disabled" in server.messages(), "the privacy mode stayed on")
    check(server.messages().count("X display lost — shutting down") == 1,
          "display-lost line: %r" % server.messages())
    check(work.pactl("get-default-sink") == "speakers",
          "default sink: %s" % work.pactl("get-default-sink"))
    check(SILENT not in work.pactl("list", "short", "modules"), "the silent sink is still loaded")
    check(playing_on(work) == {"speakers"}, "the tone plays on %s" % playing_on(work))


CASES = {"stall": case_stall, "restart": case_restart, "late": case_late,
         "display_lost": case_display_lost}


def main(work, case, server_bin, client_bin):
    missing = missing_tools("Xvfb", "pulseaudio", "pactl", "paplay", "sox")
    if missing:
        print("SKIP:", missing[0], "is not installed")
        return SKIP
    CASES[case](work, server_bin, client_bin)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(run(main, *sys.argv[1:4]))
