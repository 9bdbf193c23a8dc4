#!/usr/bin/env python3
"""Process test of input injection: velqor-server (test pattern video) on a
private Xvfb screen, driven by `velqor-client send` with pointer, click, scroll,
key and text options; the results are read with xdotool, xmodmap and a bare X
client (input_probe) that prints the events it receives.
Usage: input_process_test.py SERVER CLIENT PROBE"""

import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Server, check, missing_tools, run, wait_for  # noqa: E402

W, H = 1280, 720
TEXT = "h\u00e9llo \u20ac\U0001F600 \ud55c\uad6d\uc5b4"


def keysym_char(sym):
    if 0x20 <= sym <= 0x7E or 0xA0 <= sym <= 0xFF:
        return chr(sym)
    if sym & 0xFF000000 == 0x01000000:
        return chr(sym & 0xFFFFFF)
    return None


class Probe:
    """The bare X client's event lines, collected on a thread."""

    def __init__(self, binary, work):
        self.proc = work.spawn([binary], stdout=subprocess.PIPE, stderr=None, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        wait_for("the probe window", lambda: self.since(0), self.proc, 20)
        check(self.lines[0] == "ready", "probe said " + self.lines[0])

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.strip())

    def since(self, mark):
        with self.lock:
            return self.lines[mark:]

    def mark(self):
        with self.lock:
            return len(self.lines)

    def events(self, mark, kind):
        out = []
        for line in self.since(mark):
            parts = line.split()
            if parts[0] != kind:
                continue
            fields = {"kind": parts[1] if len(parts) > 1 else ""}
            for p in parts[1:]:
                if "=" in p:
                    k, v = p.split("=", 1)
                    fields[k] = int(v, 0)
                elif p.isdigit():
                    fields["button"] = int(p)
            out.append(fields)
        return out


class Harness:
    def __init__(self, server):
        self.server, self.env = server, server.env

    def args(self, *options, wait=0.3):
        return self.server.client_command("send", "--wait", str(wait), *options)

    def send(self, *options, wait=0.3):
        self.server.client_ok("send", "--wait", str(wait), *options, timeout=60)

    def mouse(self):
        r = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=self.env,
                           capture_output=True, text=True, timeout=10)
        values = dict(l.split("=", 1) for l in r.stdout.split() if "=" in l)
        return int(values["X"]), int(values["Y"])


def check_pointer(h):
    cases = [("0,0", (0, 0)), ("1,1", (W - 1, H - 1)), ("0.5,0.5", (W // 2, H // 2)),
             ("1.05,0.25", (W - 1, H // 4)), ("-0.05,1.05", (0, H - 1)),
             ("0.25,0.75", (W // 4, H * 3 // 4))]
    for arg, want in cases:
        h.send("--pointer", arg)
        wait_for("pointer at %s for %s (at %s)" % (want, arg, h.mouse()),
                 lambda: h.mouse() == want, limit=10)
    # Out of range: dropped, the pointer stays where the message before put it.
    for arg in ("1.06,0.5", "0.5,-0.06", "nan,0.5"):
        h.send("--pointer", "0.125,0.125", "--pointer", arg, wait=0.5)
        wait_for("pointer at the eighth", lambda: h.mouse() == (W // 8, H // 8), limit=10)
        time.sleep(0.3)
        check(h.mouse() == (W // 8, H // 8), "%s moved the pointer to %s" % (arg, h.mouse()))
    print("pointer positions: ok")


def check_buttons(h, probe):
    cases = [("1", 1), ("2", 3), ("4", 2)]
    for mask, button in cases:
        mark = probe.mark()
        h.send("--click", "0.5,0.5," + mask)
        got = wait_for("a click", lambda: [(e["kind"], e["button"])
                                           for e in probe.events(mark, "button")]
                       if len(probe.events(mark, "button")) >= 2 else None, limit=10)
        check(got == [("press", button), ("release", button)],
              "mask %s gave %s" % (mask, got))

    mark = probe.mark()
    h.send("--click", "0.5,0.5", "--click", "0.5,0.5")
    presses = wait_for("double click", lambda: [e for e in probe.events(mark, "button")
                                                if e["kind"] == "press"]
                       if len(probe.events(mark, "button")) >= 4 else None, limit=10)
    gap = presses[1]["time"] - presses[0]["time"]
    print("double click: presses %d ms apart" % gap)
    check(0 <= gap < 500, "the presses of a double click are %d ms apart" % gap)

    mark = probe.mark()
    h.send("--pointer", "0.25,0.25,1", "--pointer", "0.5,0.5,1", "--pointer", "0.75,0.5,0")
    wait_for("the end of the drag",
             lambda: any(e["kind"] == "release" for e in probe.events(mark, "button")), limit=10)
    motions = probe.events(mark, "motion")
    check(any(e["x"] == W // 2 and e["y"] == H // 2 and e["state"] & 0x100 for e in motions),
          "no motion with button 1 held: %s" % motions)
    release = [e for e in probe.events(mark, "button") if e["kind"] == "release"][0]
    check((release["x"], release["y"]) == (W * 3 // 4, H // 2), "release at %s" % release)

    for scroll, button, count in (("0,-3", 5, 3), ("0,2", 4, 2), ("1,0", 6, 1), ("-2,0", 7, 2)):
        mark = probe.mark()
        h.send("--pointer", "0.5,0.5", "--scroll", scroll)
        got = wait_for("scroll %s" % scroll,
                       lambda: [e["button"] for e in probe.events(mark, "button")
                                if e["kind"] == "press"] if len(probe.events(mark, "button"))
                       >= 2 * count else None, limit=10)
        check(got == [button] * count, "scroll %s gave buttons %s" % (scroll, got))
    print("buttons, double click, drag, scroll: ok")


def typed(probe, mark):
    chars = []
    for e in probe.events(mark, "key"):
        if e["kind"] == "press":
            c = "\n" if e["keysym"] == 0xFF0D else keysym_char(e["keysym"])  # Return
            if c is not None:
                chars.append(c)
    return "".join(chars)


def check_keys(h, probe, env):
    mark = probe.mark()
    h.send("--key", "0x06,1")  # c with Shift
    wait_for("a capital C (got %r)" % typed(probe, mark), lambda: typed(probe, mark) == "C",
             limit=10)

    mark = probe.mark()
    h.send("--key", "0x06,8")  # c with Command
    wait_for("Super+c", lambda: len(probe.events(mark, "key")) >= 4, limit=10)
    keys = probe.events(mark, "key")
    check(keys[0]["kind"] == "press" and keys[0]["keysym"] == 0xFFEB, "first key %s" % keys[0])
    check(keys[1]["kind"] == "press" and keys[1]["keysym"] == ord("c") and
          keys[1]["state"] & 0x40, "c did not come with Super held: %s" % keys[1])

    before = subprocess.run(["xmodmap", "-pke"], env=env, capture_output=True, text=True).stdout
    mark = probe.mark()
    h.send("--text", TEXT, wait=1.0)
    wait_for("the text (got %r)" % typed(probe, mark), lambda: typed(probe, mark) == TEXT,
             limit=20)
    after = wait_for("the keyboard mapping to be restored", lambda: (
        lambda out: out if out == before else None)(
        subprocess.run(["xmodmap", "-pke"], env=env, capture_output=True, text=True).stdout),
        limit=10)
    check(after == before, "keyboard mapping changed")

    # A line break written CR LF is one Return; a lone CR or LF is one too.
    mark = probe.mark()
    h.send("--text", "a\r\nb\rc\nd", wait=1.0)
    wait_for("the lines (got %r)" % typed(probe, mark),
             lambda: typed(probe, mark) == "a\nb\nc\nd", limit=20)
    print("keys, Super+c, text %r, mapping unchanged: ok" % TEXT)


def check_release_on_close(h, probe, how):
    mark = probe.mark()
    held = ["--pointer", "0.5,0.5,1", "--key", "0x04,0,down", "--key", "0x05,1,down"]
    if how == "bye":
        h.send(*held, wait=0.3)
    else:
        client = subprocess.Popen(h.args(*held, wait=30), env=h.env, stdout=subprocess.PIPE,
                                  text=True)
        wait_for("keys held", lambda: any(e["kind"] == "press" and e["keysym"] == ord("B")
                                          for e in probe.events(mark, "key")), limit=10)
        client.send_signal(signal.SIGKILL)
        client.wait()
    def released():
        buttons = [e for e in probe.events(mark, "button") if e["kind"] == "release"]
        keys = [e["keycode"] for e in probe.events(mark, "key") if e["kind"] == "release"]
        return buttons and 38 in keys and 56 in keys and 50 in keys  # a, b, Shift_L
    wait_for("the releases after %s (events %s)" % (how, probe.since(mark)), released, limit=15)
    print("held button and keys released after %s: ok" % how)


def main(work, server_bin, client_bin, probe_bin):
    missing = missing_tools("Xvfb", "xdotool", "xmodmap")
    if missing:
        print("SKIP:", missing[0], "is not installed")
        return SKIP
    work.start_xvfb("%dx%d" % (W, H))
    server = Server(work, server_bin, client_bin).start("--test-pattern")
    probe = Probe(probe_bin, work)
    h = Harness(server)

    check_pointer(h)
    check_buttons(h, probe)
    check_keys(h, probe, work.env)
    check_release_on_close(h, probe, "bye")
    check_release_on_close(h, probe, "kill")
    log = server.log()
    check("releasing stuck buttons 0x1" in log, "no stuck buttons line")
    check("releasing 2 stuck keys" in log, "no stuck keys line")
    check("TEXT_COMMIT %dB" % len(TEXT.encode()) in log, "no TEXT_COMMIT line")
    check(TEXT not in log, "the text was logged")
    print("PASS")
    return 0


if __name__ == "__main__":
    # Progress lines as they happen, in order with anything a crash prints.
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(run(main, sys.argv[1], sys.argv[2], sys.argv[3]))
