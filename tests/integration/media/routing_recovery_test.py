#!/usr/bin/env python3
"""Process test of the speaker routing surviving a crash: velqor-server in
screen mode on a private Xvfb and a private PulseAudio daemon (a null sink
"speakers" as the default) routes the speakers to "velqor_silence" while
`velqor-client stream` is connected. The server is then killed with SIGKILL,
which leaves the routing and its state file behind; the next start of the
server with the same HOME and sound server must put the speakers back, unload
the silent sink and remove the state file.
Usage: routing_recovery_test.py SERVER CLIENT"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Server, check, log_text, missing_tools, run, wait_for  # noqa: E402

SILENT = "velqor_silence"


def silent_modules(work):
    """Lines of `pactl list short modules` that are our silent null sink."""
    lines = work.pactl("list", "short", "modules").splitlines()
    return [l for l in lines if "module-null-sink" in l and "sink_name=" + SILENT in l]


def sink_names(work):
    return [l.split("\t")[1] for l in work.pactl("list", "short", "sinks").splitlines()
            if "\t" in l]


def start_server(work, server_bin, client_bin, log_name):
    server = Server(work, server_bin, client_bin, log_name)
    server.start("--width", "320", "--height", "180", "--fps", "15")
    return server


def main(work, server_bin, client_bin):
    missing = missing_tools("Xvfb", "pulseaudio")
    if missing:
        print("SKIP:", " ".join(missing), "not installed")
        return SKIP
    data = work.path("data")
    state_file = os.path.join(data, "VelqorServer", "audio-routing.state")
    work.start_xvfb()
    work.start_pulse()
    work.env["XDG_DATA_HOME"] = data
    check(work.pactl("get-default-sink") == "speakers", "speakers are not the default")

    # First run: a session routes the speakers away; then the server dies hard.
    server = start_server(work, server_bin, client_bin, "server1.log")
    client = work.spawn(server.client_args("stream", "--psk-file", server.psk_file(),
                                           "--seconds", "300", "--video", work.path("v.h264"),
                                           "--audio", work.path("a.wav"), "--timeout", "30"),
                        log_name="client.log")
    wait_for("the speakers are routed away",
             lambda: work.pactl("get-default-sink") == SILENT, client)
    check(server.proc.poll() is None, "the server exited while streaming")
    check(os.path.isfile(state_file), "no state file at " + state_file + " while routed")
    check(silent_modules(work), "no silent null sink module while routed")
    print("while streaming: default sink %s, state file present" % SILENT)

    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait(timeout=30)
    client.terminate()
    client.wait(timeout=15)
    # Nobody undid anything: the routing and its record are left over.
    check(work.pactl("get-default-sink") == SILENT, "the routing vanished with the server")
    check(os.path.isfile(state_file), "the state file vanished with the server")
    check(SILENT in sink_names(work), "the silent sink vanished with the server")
    print("after SIGKILL: default sink %s, state file present" % SILENT)

    # Second run, same HOME and sound server: the start undoes the routing.
    server2 = start_server(work, server_bin, client_bin, "server2.log")
    wait_for("the speakers are the default again",
             lambda: work.pactl("get-default-sink") == "speakers", server2.proc)
    wait_for("the silent sink is unloaded", lambda: not silent_modules(work), server2.proc)
    check(SILENT not in sink_names(work), "the silent sink is still listed")
    wait_for("the state file is removed", lambda: not os.path.exists(state_file), server2.proc)
    check("audio routing: undid the routing left by an earlier run" in log_text(server2.log_path),
          "no recovery line in the log")
    check(server2.proc.poll() is None, "the second server exited")
    print("after the restart: default sink speakers, silent sink unloaded, state file gone")
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(run(main, sys.argv[1], sys.argv[2]))
