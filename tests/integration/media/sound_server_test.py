#!/usr/bin/env python3
"""Process tests of velqor-server in screen mode against a sound server that
misbehaves, on a private Xvfb and a private PulseAudio daemon:
  stall    the daemon is stopped (SIGSTOP) while a session starts: a second
           connection still gets WELCOME and PONG promptly, as the session
           strands never wait for the sound server;
  restart  the daemon is killed and started again during a session: one log
           line for the loss, one for the return, the speakers are routed away
           again, and the next session has sound.
Usage: sound_server_test.py CASE SERVER CLIENT PULSE_ENV_SCRIPT"""

import os
import shutil
import signal
import subprocess
import sys
import time

# Same folder: the desktop test's WAV reader.
from desktop_process_test import read_wav
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Failure, Workspace, check, free_port, no_skip  # noqa: E402

SILENT = "velqor_silence"
WAIT = 45.0


def pactl(env, *args):
    r = subprocess.run(["pactl", *args], env=env, capture_output=True, text=True, timeout=10)
    return r.stdout.strip()


def log_text(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def messages(path):
    return [line.split("] ", 1)[-1] for line in log_text(path).splitlines()]


def wait_for(what, condition, limit=WAIT):
    end = time.time() + limit
    while not condition():
        check(time.time() < end, "timed out waiting until " + what)
        time.sleep(0.1)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Desktop:
    def __init__(self, server_bin, client_bin, pulse_env):
        self.server_bin, self.client_bin, self.pulse_env = server_bin, client_bin, pulse_env
        self.workspace = Workspace(prefix="vq-sound-")
        self.work = self.workspace.dir
        self.home = self.workspace.home
        self.runtime = self.workspace.runtime
        self.pulse_dir = os.path.join(self.work, "pulse")
        os.makedirs(self.pulse_dir)
        self.log = os.path.join(self.work, "server.log")
        self.procs = []
        self.pulse_started = False

    def start(self):
        display = self.workspace.start_xvfb()
        self.start_pulse()
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime,
                        DISPLAY=display, PULSE_SERVER="unix:%s/native" % self.pulse_dir)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            self.env.pop(name, None)
        self.port = free_port()
        self.server = subprocess.Popen(
            [self.server_bin, "--port", str(self.port), "--width", "320", "--height", "180",
             "--fps", "15"], env=self.env, stdout=subprocess.DEVNULL,
            stderr=open(self.log, "wb"))
        self.procs.append(self.server)
        wait_for("the server is up", lambda: "local control on " in log_text(self.log))

    def start_pulse(self, restart=False):
        env = dict(os.environ, VQ_PULSE_RESTART="1") if restart else None
        r = subprocess.run(["bash", self.pulse_env, "start", self.pulse_dir, str(os.getpid())],
                           capture_output=True, text=True, timeout=90, env=env)
        check(r.returncode == 0, "PulseAudio did not start: " + r.stderr)
        self.pulse_started = True

    def stop_pulse(self):
        subprocess.run(["bash", self.pulse_env, "stop", self.pulse_dir], timeout=30)

    def pulse_pid(self):
        with open(os.path.join(self.pulse_dir, "pulse.pid")) as f:
            return int(f.read())

    def client(self, *args):
        return [self.client_bin, *args, "--host", "127.0.0.1", "--port", str(self.port),
                "--psk-file", os.path.join(self.home, ".velqor-psk")]

    def stream(self, seconds, audio):
        proc = subprocess.Popen(
            self.client("stream", "--seconds", str(seconds), "--video",
                        os.path.join(self.work, "v.h264"), "--audio", audio, "--timeout", "30"),
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(proc)
        return proc

    def play_tone(self):
        tone = os.path.join(self.work, "tone.wav")
        if not os.path.exists(tone):
            r = subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                                "120", "sine", "440", "vol", "0.5"], capture_output=True,
                               text=True, timeout=60)
            check(r.returncode == 0, "sox: " + r.stderr)
        proc = subprocess.Popen(["paplay", tone], env=self.env, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            stop(proc)
        if self.pulse_started:
            try:
                os.kill(self.pulse_pid(), signal.SIGCONT)
            except (OSError, ValueError):
                pass
            self.stop_pulse()
        self.workspace.close()


def case_stall(d):
    d.start()
    pid = d.pulse_pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        first = d.stream(30, os.path.join(d.work, "a1.wav"))
        # The first session is starting its capture against the stopped daemon.
        wait_for("the first session is authenticated",
                 lambda: "auth OK, starting capture+encode" in messages(d.log))
        time.sleep(0.3)
        started = time.time()
        r = subprocess.run(d.client("ping", "--timeout", "20"), env=d.env, capture_output=True,
                           text=True, timeout=60)
        took = time.time() - started
        check(r.returncode == 0, "ping failed (%d): %s" % (r.returncode, r.stdout + r.stderr))
        # "auth OK" carries the WELCOME's size; then the PONG.
        check("auth OK: " in r.stdout and "pong seq=" in r.stdout, "ping: %s" % r.stdout)
        print("WELCOME, AUTH_OK and PONG with the sound server stopped: %.2f s" % took)
        # The sound server's own time-out is 3 s; a strand waiting for it
        # would show as at least that.
        check(took < 2.5, "the second connection waited %.2f s" % took)
        stop(first)
    finally:
        os.kill(pid, signal.SIGCONT)
    # Once the daemon runs again nothing is left routed away.
    wait_for("the speakers are back", lambda: pactl(d.env, "get-default-sink") == "speakers")


def loud(samples, channels):
    peak = max((abs(s) for s in samples[len(samples) // 2:]), default=0.0)
    return peak > 0.1


def case_restart(d):
    d.start()
    first = d.stream(120, os.path.join(d.work, "a1.wav"))
    wait_for("the speakers are routed away", lambda: pactl(d.env, "get-default-sink") == SILENT)

    d.stop_pulse()
    wait_for("the loss is logged", lambda: any(
        m.startswith("audio: sound server connection lost") or
        m.startswith("audio: capture stream failed") for m in messages(d.log)))
    time.sleep(1)
    d.start_pulse(restart=True)
    wait_for("the capture comes back",
             lambda: "audio: sound server back — capture resumed" in messages(d.log))
    wait_for("the speakers are routed away again",
             lambda: pactl(d.env, "get-default-sink") == SILENT)
    check(first.poll() is None, "the session ended with the sound server")
    msgs = messages(d.log)
    losses = [m for m in msgs if m.startswith("audio: sound server connection lost")
              or m.startswith("audio: capture stream failed")]
    check(len(losses) == 1, "loss lines: %r" % losses)
    check(msgs.count("audio: sound server back — capture resumed") == 1, "return lines")
    stop(first)
    wait_for("the speakers are back", lambda: pactl(d.env, "get-default-sink") == "speakers")

    # The next session has sound.
    d.play_tone()
    audio = os.path.join(d.work, "a2.wav")
    second = d.stream(4, audio)
    out, _ = second.communicate(timeout=90)
    check(second.returncode == 0, "second session failed: %s" % out)
    channels, rate, samples = read_wav(audio)
    check(rate == 48000 and channels == 2, "format %s Hz x %s" % (rate, channels))
    check(len(samples) > 48000 * 2, "only %d samples" % len(samples))
    check(loud(samples, channels), "the next session's sound is silent")
    print("next session: %.1f s of sound" % (len(samples) / 2 / 48000))


CASES = {"stall": case_stall, "restart": case_restart}


def main(case, server_bin, client_bin, pulse_env):
    for tool in ("Xvfb", "pulseaudio", "pactl", "paplay", "sox"):
        if not shutil.which(tool):
            print("SKIP:", tool, "is not installed")
            return SKIP
    d = Desktop(server_bin, client_bin, pulse_env)
    try:
        CASES[case](d)
        print("PASS")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        print("--- server log\n" + log_text(d.log))
        return 1
    finally:
        d.close()


if __name__ == "__main__":
    sys.exit(no_skip(main(*sys.argv[1:5])))
