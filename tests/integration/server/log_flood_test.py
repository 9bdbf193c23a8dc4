#!/usr/bin/env python3
"""A varying-line log flood against the real velqor-server, without the key:
for about 5 s, short TLS connections on loopback each send a HELLO frame header
announcing a different oversized length, so every refusal line differs in its
number. The log must stay within the throttle's bound (LogThrottle: at most
5 lines of a kind a second, and over all kinds a reserve of 200 lines refilled
at 50 a second, plus a summary line a second), every refusal must be written or
counted in a summary, and the server must go on serving.
Usage: log_flood_test.py SERVER CLIENT"""

import collections
import os
import re
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import Server, check, log_text, run  # noqa: E402

FLOOD_SECONDS = 5.0
THREADS = 4
RESERVE = 200  # LogThrottle::kReserve
TOTAL = 50 + 1  # LogThrottle::kTotal and the cap's summary
KIND = 5 + 1  # LogThrottle::kBurst and the kind's summary
PRE_AUTH_LIMIT = 2 * 1024 * 1024
HELLO = 0x01


def hello_header(length):
    return b"VQ2\0" + bytes([1, HELLO, 0, 0]) + (1).to_bytes(4, "big") + length.to_bytes(4, "big")


def flood(port, stop_at, first_length, step, sent):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    length = first_length
    while time.time() < stop_at:
        try:
            with context.wrap_socket(socket.create_connection(("127.0.0.1", port), 5)) as s:
                s.settimeout(5)
                s.sendall(hello_header(length))
                # The server answers with BYE and closes; wait for that, so each
                # thread holds one pending connection at most (the pool has 5).
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
                if answer[5:6] == b"\xff":
                    sent.append(length)
                length += step
        except (OSError, ssl.SSLError):
            pass  # refused by a full pending pool, reset: the flood goes on


def stamped_counts(text):
    """Lines per stamped second, and the messages."""
    counts = collections.Counter()
    messages = []
    for line in text.splitlines():
        m = re.match(r"^\[([0-9T:\-]+)Z\] (.*)$", line)
        if m:
            counts[m.group(1)] += 1
            messages.append(m.group(2))
    return counts, messages


def main(work, binary, client):
    server = Server(work, binary, client).start("--test-pattern")
    time.sleep(1.1)  # start-up's lines in a window of their own
    before = len(server.messages())
    started = time.time()
    stop_at = started + FLOOD_SECONDS
    sent = []
    threads = [threading.Thread(target=flood, args=(server.port, stop_at,
                                                    PRE_AUTH_LIMIT + 1 + i, THREADS, sent))
               for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.time() - started
    # Summaries of the last windows come with the next line: a keyed ping.
    time.sleep(1.1)
    rc, out = server.client_run("ping", key=True)
    check(rc == 0, "ping after the flood failed: %s" % out)

    counts, messages = stamped_counts(log_text(server.log_path))
    flood_messages = messages[before:]
    refused = [m for m in flood_messages if m.startswith("oversized payload type=hello ")]
    repeated = sum(int(m.split()[1]) for m in flood_messages
                   if m.startswith("(repeated ") and "oversized payload" in m)
    left_out = sum(int(m[1:].split()[0]) for m in flood_messages
                   if re.match(r"^\(\d+ more lines left out in the last second", m))
    busiest = max(counts.values())
    print("%d connections refused with BYE in %.1f s; %d log lines in the flood, at most %d "
          "in one stamped second; %d refusal lines shown, %d counted by kind, %d by the cap"
          % (len(sent), took, len(flood_messages), busiest, len(refused), repeated, left_out))

    # Enough connections that an unthrottled log would have broken the bound.
    check(len(sent) > RESERVE + 3 * TOTAL * FLOOD_SECONDS,
          "only %d connections in %.1f s: the flood was too weak to test" % (len(sent), took))
    # The hard bound over all kinds: a stamped second may hold parts of two.
    check(busiest <= RESERVE + 2 * TOTAL,
          "%d lines in one second: %r" % (busiest, counts.most_common(3)))
    check(len(flood_messages) <= RESERVE + (took + 3) * TOTAL,
          "%d lines in %.1f s" % (len(flood_messages), took))
    # The refusals are one kind: 5 lines and a summary a second.
    shown = len(refused) + sum(1 for m in flood_messages
                               if m.startswith("(repeated ") and "oversized payload" in m)
    check(shown <= (took + 3) * KIND, "%d refusal lines in %.1f s" % (shown, took))
    # Nothing vanishes unseen: each refusal is a line or counted in a summary.
    check(len(refused) + repeated + left_out >= len(sent),
          "%d refusals sent, %d shown + %d + %d counted"
          % (len(sent), len(refused), repeated, left_out))
    check("auth OK, starting capture+encode" in server.messages()[before:],
          "the keyed client was not served after the flood")


if __name__ == "__main__":
    sys.exit(run(main, *sys.argv[1:3]))
