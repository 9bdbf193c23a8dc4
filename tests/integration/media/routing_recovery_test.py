#!/usr/bin/env python3
"""Process test of the speaker routing surviving a crash: velqor-server in
screen mode on a private Xvfb and a private PulseAudio daemon (a null sink
"speakers" as the default) routes the speakers to "velqor_silence" while
`velqor-client stream` is connected. The server is then killed with SIGKILL,
which leaves the routing and its state file behind; the next start of the
server with the same HOME and sound server must put the speakers back, unload
the silent sink and remove the state file.
Usage: routing_recovery_test.py SERVER CLIENT PULSE_ENV_SCRIPT"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Same folder: the desktop test's Xvfb, pactl and port helpers.
from desktop_process_test import SKIP, Failure, check, free_port, pactl, start_xvfb
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import noskip  # noqa: E402

SILENT = "velqor_silence"
# Generous: the machine running the tests may be busy with builds.
WAIT = 45.0


def wait_for(what, condition, proc=None, limit=WAIT):
    end = time.time() + limit
    while not condition():
        if proc is not None:
            check(proc.poll() is None, "%s: the process exited (%s)" % (what, proc.returncode))
        check(time.time() < end, "timed out waiting until " + what)
        time.sleep(0.2)


def silent_modules(env):
    """Lines of `pactl list short modules` that are our silent null sink."""
    lines = pactl(env, "list", "short", "modules").splitlines()
    return [l for l in lines if "module-null-sink" in l and "sink_name=" + SILENT in l]


def sink_names(env):
    return [l.split("\t")[1] for l in pactl(env, "list", "short", "sinks").splitlines()
            if "\t" in l]


def log_text(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def start_server(server_bin, env, log_path, procs):
    port = free_port()
    server = subprocess.Popen([server_bin, "--port", str(port), "--width", "320", "--height",
                               "180", "--fps", "15"], env=env, stdout=subprocess.DEVNULL,
                              stderr=open(log_path, "wb"))
    procs.append(server)
    wait_for("the server is up", lambda: "local control on " in log_text(log_path), server)
    return server, port


def stop(proc):
    """Ends one process this test started, by its id."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main(server_bin, client_bin, pulse_env):
    for tool in ("Xvfb", "pulseaudio"):
        if not shutil.which(tool):
            print("SKIP:", tool, "is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="vq-routing-")
    home, runtime, pulse_dir, data = (os.path.join(work, d)
                                      for d in ("home", "run", "pulse", "data"))
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    os.makedirs(pulse_dir)
    state_file = os.path.join(data, "VelqorServer", "audio-routing.state")
    first_log, second_log = os.path.join(work, "server1.log"), os.path.join(work, "server2.log")
    procs = []
    pulse_started = False
    try:
        xvfb, display = start_xvfb(work)
        procs.append(xvfb)
        r = subprocess.run(["bash", pulse_env, "start", pulse_dir, str(os.getpid())],
                           capture_output=True, text=True, timeout=90)
        check(r.returncode == 0, "PulseAudio did not start: " + r.stderr)
        pulse_started = True
        pulse_server = r.stdout.strip().split("=", 1)[1]
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, DISPLAY=display,
                   PULSE_SERVER=pulse_server, XDG_DATA_HOME=data)
        env.pop("XDG_CONFIG_HOME", None)
        check(pactl(env, "get-default-sink") == "speakers", "speakers are not the default")

        # First run: a session routes the speakers away; then the server dies hard.
        server, port = start_server(server_bin, env, first_log, procs)
        client = subprocess.Popen(
            [client_bin, "stream", "--host", "127.0.0.1", "--port", str(port), "--psk-file",
             os.path.join(home, ".velqor-psk"), "--seconds", "300", "--video",
             os.path.join(work, "v.h264"), "--audio", os.path.join(work, "a.wav"),
             "--timeout", "30"], env=env, stdout=open(os.path.join(work, "client.log"), "wb"),
            stderr=subprocess.STDOUT)
        procs.append(client)
        wait_for("the speakers are routed away",
                 lambda: pactl(env, "get-default-sink") == SILENT, client)
        check(server.poll() is None, "the server exited while streaming")
        check(os.path.isfile(state_file), "no state file at " + state_file + " while routed")
        check(silent_modules(env), "no silent null sink module while routed")
        print("while streaming: default sink %s, state file present" % SILENT)

        server.send_signal(signal.SIGKILL)
        server.wait(timeout=30)
        stop(client)
        # Nobody undid anything: the routing and its record are left over.
        check(pactl(env, "get-default-sink") == SILENT, "the routing vanished with the server")
        check(os.path.isfile(state_file), "the state file vanished with the server")
        check(SILENT in sink_names(env), "the silent sink vanished with the server")
        print("after SIGKILL: default sink %s, state file present" % SILENT)

        # Second run, same HOME and sound server: the start undoes the routing.
        server2, _ = start_server(server_bin, env, second_log, procs)
        wait_for("the speakers are the default again",
                 lambda: pactl(env, "get-default-sink") == "speakers", server2)
        wait_for("the silent sink is unloaded", lambda: not silent_modules(env), server2)
        check(SILENT not in sink_names(env), "the silent sink is still listed")
        wait_for("the state file is removed", lambda: not os.path.exists(state_file), server2)
        check("audio routing: undid the routing left by an earlier run" in log_text(second_log),
              "no recovery line in the log")
        check(server2.poll() is None, "the second server exited")
        print("after the restart: default sink speakers, silent sink unloaded, state file gone")
        print("PASS")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        for path in (first_log, second_log, os.path.join(work, "client.log")):
            if os.path.exists(path):
                print("--- %s\n%s" % (os.path.basename(path), log_text(path)))
        return 1
    finally:
        for proc in reversed(procs):
            stop(proc)
        if pulse_started:
            subprocess.run(["bash", pulse_env, "stop", pulse_dir], timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(noskip.exit_status(main(sys.argv[1], sys.argv[2], sys.argv[3])))
