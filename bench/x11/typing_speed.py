#!/usr/bin/env python3
"""Typing speed of TEXT_COMMIT: velqor-server on a private Xvfb, the text sent by
velqor-client and seen by the event recorder (input_probe). For each text, prints the
characters per second from the client's start to the last character's key event, and
how long a click sent right behind the text came after it. Run by hand, not a test.

  mixed     4,096 bytes of Latin, Hangul words (100 syllables), emoji and Latin-1
  latin     4,096 bytes of ASCII: every character on its own key
  distinct  1,365 different Hangul syllables (4,095 bytes): every one a remap

Usage: typing_speed.py SERVER CLIENT PROBE [--texts mixed,latin,distinct] [--rounds N]"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration", "input"))
from vqtest import Server, Workspace, wait_for  # noqa: E402
from input_process_test import Probe, typed  # noqa: E402
from input_stress_test import mixed_text  # noqa: E402

TEXTS = {
    "mixed": mixed_text,
    "latin": lambda: ("Typing speed, measured. " * 200)[:4096],
    "distinct": lambda: "".join(chr(0xAC00 + k * 8) for k in range(1365)),
}


def measure(server, probe, text):
    mark = probe.mark()
    start = time.monotonic()
    server.client_ok("send", "--wait", "0", "--text", text, "--click", "0.125,0.875")
    done = wait_for("the text", lambda: len(typed(probe, mark)) >= len(text), limit=300,
                    interval=0.005) and time.monotonic()
    wait_for("the click", lambda: any(e["kind"] == "release" and e["button"] == 1
                                      for e in probe.events(mark, "button")), limit=60,
             interval=0.005)
    clicked = time.monotonic()
    return done - start, clicked - done, typed(probe, mark) == text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("client")
    parser.add_argument("probe")
    parser.add_argument("--texts", default="mixed,latin,distinct")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    work = Workspace(prefix="vq-bench-typing-")
    try:
        work.start_xvfb("1280x720")
        server = Server(work, args.server, args.client).start("--test-pattern")
        probe = Probe(args.probe, work)
        print("%-9s %6s %6s %8s %8s %9s %6s" % ("text", "bytes", "chars", "seconds", "chars/s",
                                                "click+s", "exact"))
        for name in args.texts.split(","):
            text = TEXTS[name]()
            for _ in range(args.rounds):
                seconds, click, exact = measure(server, probe, text)
                print("%-9s %6d %6d %8.2f %8.0f %9.3f %6s" % (
                    name, len(text.encode()), len(text), seconds, len(text) / seconds, click,
                    "yes" if exact else "NO"))
                time.sleep(0.5)  # the scratch keycodes given back in between
    finally:
        work.close()


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    main()
