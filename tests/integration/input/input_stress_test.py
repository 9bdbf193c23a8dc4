#!/usr/bin/env python3
"""Process tests of input under stress, one fault each, on a private Xvfb with the
event recorder (input_probe) and `xinput query-state` of the XTest devices:
  burst     40,000 alternating presses and releases of a button or a key, then BYE:
            nothing stays held
  sigterm   a held button and key, the input thread busy with text, SIGTERM: nothing
            stays held and the server ends in time
  modifiers a key's modifiers are its message's: Shift+a down, a up without Shift, then
            b c d type lower-case; text after Control+x down comes without Control;
            no modifier stays held that no message holds
  long_text the largest TEXT_COMMITs (Latin, Hangul and emoji; 1,365 different Hangul
            syllables) arrive exactly, in time
  scroll    a scroll of -32768 lines does not hold a PING or the next click back
Usage: input_stress_test.py CASE SERVER CLIENT PROBE"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vqtest import SKIP, Server, check, missing_tools, run, stop_process, wait_for  # noqa: E402
from input_process_test import Harness, Probe, typed  # noqa: E402

W, H = 1280, 720
SHIFT, CONTROL = 0x1, 0x4  # X modifier state bits


def mixed_text(size=4096, syllables=100):
    """`size` bytes of UTF-8: Latin (with capitals and digits), words of `syllables`
    different Hangul syllables, ten different emoji and a few Latin-1 letters; so many
    characters without a key that scratch keycodes are taken again and again."""
    hangul = [chr(0xAC00 + 97 * k) for k in range(syllables)]
    emoji = [chr(0x1F600 + 3 * k) for k in range(10)]
    text, i = "", 0
    while True:
        part = ["The quick brown fox jumps over %d lazy dogs. " % (i % 100),
                "".join(hangul[(i * 5 + j) % syllables] for j in range(5)) + " ",
                emoji[i % 10] + emoji[(i * 3 + 1) % 10] + " ",
                "caf\u00e9 \u20ac%d, " % i][i % 4]
        if len((text + part).encode()) > size:
            break
        text, i = text + part, i + 1
    return text + "x" * (size - len(text.encode()))


def held(env):
    """The buttons and keycodes the XTest devices hold down."""
    down = []
    for device in ("Virtual core XTEST pointer", "Virtual core XTEST keyboard"):
        r = subprocess.run(["xinput", "query-state", device], env=env, capture_output=True,
                           text=True, timeout=10)
        check(r.returncode == 0, "xinput query-state %r: %s" % (device, r.stderr))
        down += [l.strip() for l in r.stdout.splitlines() if l.strip().endswith("=down")]
    return down


def sentinel(h, probe):
    """A click at a spot of its own, seen by the probe: everything queued before it
    has been injected."""
    mark = probe.mark()
    h.send("--click", "0.125,0.875", wait=0)
    wait_for("the sentinel click", lambda: any(
        e["kind"] == "release" and (e["x"], e["y"]) == (W // 8, H * 7 // 8)
        for e in probe.events(mark, "button")), limit=30)


def case_burst(work, server, probe, h):
    cases = [("pointer", ["--pointer", "0.5,0.5,1", "--pointer", "0.5,0.5,0"]),
             ("key", ["--key", "0x14,0,down", "--key", "0x14,0,up"])]  # q
    # The input thread busy first, so the burst piles up behind it.
    busy = ["--pointer", "0.5,0.5", "--scroll", "-32768,-32768", "--text", "\ud55c\uae00 text " * 40]
    for name, pair in cases:
        start = time.time()
        server.client_ok("send", "--wait", "0", *busy, *(pair * 20000), timeout=120)
        sentinel(h, probe)
        print("%s burst of 40,000 sent and injected in %.1f s" % (name, time.time() - start))
        check(held(work.env) == [], "%s burst left held: %s" % (name, held(work.env)))


def case_sigterm(work, server, probe, h):
    mark = probe.mark()
    # Texts of different Hangul syllables: every character a remap, seconds of typing.
    texts = [["--text", "".join(chr(0xAC00 + n + k * 8) for k in range(1365))] for n in range(8)]
    client = work.spawn(h.args("--pointer", "0.5,0.5,1", "--key", "0x05,0,down",
                               *sum(texts, []), wait=30))
    wait_for("b held", lambda: any(e["kind"] == "press" and e["keysym"] == ord("b")
                                    for e in probe.events(mark, "key")), limit=20)
    time.sleep(1.0)
    start = time.time()
    rc = server.stop()
    took = time.time() - start
    print("SIGTERM while typing: exit %s after %.1f s" % (rc, took))
    check(rc == 0, "server exit status %s" % rc)
    check(took < 5, "the server took %.1f s to end" % took)
    check(held(work.env) == [], "left held after SIGTERM: %s" % held(work.env))
    stop_process(client)


def case_modifiers(work, server, probe, h):
    cases = [("Shift released by a's up", ["--key", "0x04,1,down", "--key", "0x04,0,up",
                                            "--key", "0x05", "--key", "0x06", "--key", "0x07"],
              "Abcd"),
             ("Control held by x, then text", ["--key", "0x1B,2,down", "--text", "hi"], "xhi")]
    for name, options, want in cases:
        mark = probe.mark()
        # The session stays open: what is held must come from the messages, not its clean-up.
        client = work.spawn(h.args(*options, wait=20))
        wait_for("%s: %r" % (name, want), lambda: len(typed(probe, mark)) >= len(want), limit=20)
        check(typed(probe, mark) == want, "%s: typed %r" % (name, typed(probe, mark)))
        presses = [e for e in probe.events(mark, "key") if e["kind"] == "press" and
                   0x20 <= e["keysym"] < 0x7F]
        states = [e["state"] & (SHIFT | CONTROL) for e in presses]
        check(states[1:] == [0] * (len(want) - 1), "%s: modifier states %s" % (name, states))
        still = [k for k in held(work.env) if "key[" in k]
        expected = ["key[53]=down"] if "Control" in name else []  # x itself stays down
        check(still == expected, "%s: held while the session lasts: %s" % (name, still))
        stop_process(client)
        sentinel(h, probe)
        print("%s: %r, modifiers %s: ok" % (name, want, states))


def case_long_text(work, server, probe, h):
    cases = [("mixed", mixed_text()),
             # Every character a remap: scratch keycodes taken again and again.
             ("distinct Hangul", "".join(chr(0xAC00 + k * 8) for k in range(1365)))]
    for name, text in cases:
        mark = probe.mark()
        start = time.time()
        h.send("--text", text, wait=0)
        wait_for("the whole %s text (%d of %d characters so far)"
                 % (name, len(typed(probe, mark)), len(text)),
                 lambda: len(typed(probe, mark)) >= len(text), limit=25)
        took = time.time() - start
        got = typed(probe, mark)
        check(got == text, "the %s text differs at character %d" % (name, next(
            (i for i, (a, b) in enumerate(zip(got, text)) if a != b), len(text))))
        print("%s: %d bytes, %d characters typed exactly in %.1f s"
              % (name, len(text.encode()), len(text), took))


def case_scroll(work, server, probe, h):
    mark = probe.mark()
    start = time.time()
    h.send("--pointer", "0.5,0.5", *(["--scroll", "-32768,-32768"] * 3), "--click", "0.25,0.25",
           wait=0)
    out = server.client_ok("ping")
    ping = time.time() - start
    wait_for("the click after the scroll", lambda: any(
        e["kind"] == "release" and e["button"] == 1 for e in probe.events(mark, "button")),
        limit=30)
    click = time.time() - start
    wheel = [e for e in probe.events(mark, "button") if e["kind"] == "press" and e["button"] > 3]
    print("scroll: PING answered after %.1f s, click after %.1f s, %d wheel clicks (%s)"
          % (ping, click, len(wheel), out.strip()))
    check(click < 4, "the click came %.1f s after the scroll" % click)
    check(ping < 4, "the PING came back %.1f s after the scroll" % ping)
    check(len(wheel) <= 6 * 60, "%d wheel clicks for 6 scroll values" % len(wheel))


def main(work, case, server_bin, client_bin, probe_bin):
    missing = missing_tools("Xvfb", "xinput")
    if missing:
        print("SKIP:", missing[0], "is not installed")
        return SKIP
    work.start_xvfb("%dx%d" % (W, H))
    server = Server(work, server_bin, client_bin).start("--test-pattern")
    probe = Probe(probe_bin, work)
    globals()["case_" + case](work, server, probe, Harness(server))
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(run(main, *sys.argv[1:5]))
