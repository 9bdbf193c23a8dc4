#!/usr/bin/env python3
"""Process test of the screen capture's start and end, round after round, at
1920x1080 on a private Xvfb: a fresh velqor-server each round, a client that
authenticates at once and streams, SIGTERM while it streams. Every round must
get frames (no failed first capture) and end with status 0 (no heap damage;
glibc's malloc checks are on). "moving": ffplay plays a test picture full
screen, and each round reads about 3 s before the signal. "still": nothing is
drawn, and the signal follows the first frame.
Usage: capture_lifecycle_test.py SERVER CLIENT moving|still ROUNDS"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import vqtest  # noqa: E402
from vqtest import check  # noqa: E402

SIZE = (1920, 1080)
# The bench stretches this for servers under valgrind.
LIMIT = float(os.environ.get("VQ_WAIT", vqtest.WAIT))
# The client's limit for connecting and for each answer; the bench raises it
# for servers under valgrind, whose handshake alone can take most of a minute.
CLIENT_LIMIT = int(os.environ.get("VQ_CLIENT_TIMEOUT", max(10, LIMIT / 5)))
HEAP_DAMAGE = re.compile(r"tcache|malloc\(\)|free\(\)|corrupt|double free|Aborted")
# Under memcheck the TLS handshake alone can outlast the server's fixed limit
# for a pending session; the bench then lets a round start over (that server
# must still end cleanly). Never set for the normal build.
RETRY_AUTH_DEADLINE = os.environ.get("VQ_RETRY_AUTH_DEADLINE") == "1"
AUTH_DEADLINE_LINE = "auth timeout — terminating pending session"


def frames_received(path):
    """Frames the client has counted so far (its per-second stats lines)."""
    return sum(int(m.group(1)) for m in
               re.finditer(r"^stats t=\S+ frames=(\d+)", vqtest.log_text(path), re.M))


def stopped_cleanly(server, index):
    """Stops the server; fails on heap damage or a non-zero status."""
    status = server.stop(timeout=max(15, LIMIT / 2))
    damage = [m for m in server.messages() if HEAP_DAMAGE.search(m)]
    check(not damage, "round %d: %s" % (index, damage))
    check(status == 0, "round %d: the server ended with status %s" % (index, status))


def saw_auth_deadline(server):
    end = time.time() + 10
    while AUTH_DEADLINE_LINE not in server.messages():
        if time.time() > end:
            return False
        time.sleep(0.2)
    return True


def one_round(work, server_bin, client_bin, mode, index, attempt=1):
    server = vqtest.Server(work, server_bin, client_bin,
                           log_name="server.%d.%d.log" % (index, attempt))
    server.start("--width", str(SIZE[0]), "--height", str(SIZE[1]), "--fps", "30", wait=False)
    server.wait_for_line("local control on ", timeout=LIMIT)
    client_log = "client.%d.%d.log" % (index, attempt)
    client = work.spawn(server.client_args("stream", "--psk-file", server.psk_file(),
                                           "--seconds", "120", "--video",
                                           work.path("v.h264"), "--timeout",
                                           str(CLIENT_LIMIT)),
                        log_name=client_log)
    started = time.time()

    def first_frame():
        check(not any(m.startswith("capture fail") for m in server.messages()),
              "round %d: the capture failed to start" % index)
        return frames_received(work.path(client_log)) > 0

    try:
        vqtest.wait_for("round %d: the first frame" % index, first_frame, proc=client,
                        limit=LIMIT)
    except vqtest.Failure:
        if not (RETRY_AUTH_DEADLINE and attempt < 3 and saw_auth_deadline(server)):
            raise
        stopped_cleanly(server, index)
        print("round %d: the pending session outlasted the server's auth limit; again" % index)
        work.logs.remove(server.log_path)
        work.logs.remove(work.path(client_log))
        return one_round(work, server_bin, client_bin, mode, index, attempt + 1)
    first = time.time() - started
    if mode == "moving":
        time.sleep(3.0)  # the stream runs on while the server is told to stop
    stopped_cleanly(server, index)
    vqtest.stop_process(client, timeout=max(20, LIMIT / 2))
    print("round %d: first frame after %.2f s, %d frames, status 0"
          % (index, first, frames_received(work.path(client_log))))
    work.logs.remove(server.log_path)  # a passing round's logs are not printed
    work.logs.remove(work.path(client_log))


def main(work, server_bin, client_bin, mode, rounds):
    check(mode in ("moving", "still"), "mode is moving or still, not " + mode)
    tools = ("Xvfb",) + (("ffplay",) if mode == "moving" else ())
    missing = vqtest.missing_tools(*tools)
    if missing:
        print("SKIP: not installed:", " ".join(missing))
        return vqtest.SKIP
    work.start_xvfb("%dx%d" % SIZE)
    if mode == "moving":
        player = work.spawn(["ffplay", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc2=size=%dx%d:rate=30" % SIZE, "-fs", "-an"])
        time.sleep(1.0)
        check(player.poll() is None, "ffplay ended at once")
    # glibc checks its heap on every call and aborts on the first damage.
    work.env["GLIBC_TUNABLES"] = "glibc.malloc.check=3"
    for index in range(1, int(rounds) + 1):
        one_round(work, server_bin, client_bin, mode, index)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(vqtest.run(main, *sys.argv[1:5]))
