#!/usr/bin/env python3
"""The log lines docs/USER-GUIDE.md quotes (the lines of its fenced blocks tagged
`log`) are lines the server can print: each is put together from the string
literals under src/ the way the code joins them (the end of one literal, whole
literals, the start of another), with <placeholders> standing for values the
program fills in. A line changed in the code then fails here until the guide
follows. Also: the guide's pictures exist and README.md links the guide at its top.
Usage: guide_log_lines_test.py SOURCE_DIR"""

import os
import re
import sys

LITERAL = re.compile(r'(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"')
PLACEHOLDER = re.compile(r"<[a-z][a-z -]*>")
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "'": "'", "\\": "\\", "0": "\0"}


def unescape(text):
    def one(m):
        body = m.group(1)
        if body[0] in "uU":
            return chr(int(body[1:], 16))
        if body[0] == "x":
            return chr(int(body[1:], 16))
        return ESCAPES.get(body, body)
    return re.sub(r"\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|x[0-9a-fA-F]{2}|.)", one, text)


def literals_of(code):
    """The string literals of C++ `code`, adjacent ones joined as the compiler does."""
    out, last_end = [], None
    for m in LITERAL.finditer(code):
        text = unescape(m.group(1))
        if last_end is not None and out and code[last_end:m.start()].strip() == "":
            out[-1] += text
        else:
            out.append(text)
        last_end = m.end()
    return [t for t in out if t]


def source_literals(src):
    found = set()
    for folder, _, files in os.walk(src):
        for name in files:
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    found.update(literals_of(f.read()))
    return found


def piece_matches(piece, literals):
    """Whether `piece` (text between placeholders) is a substring of one literal,
    or the end of one literal, whole literals, then the start of another."""
    if any(piece in lit for lit in literals):
        return True
    n = len(piece)
    starts = {j for j in range(1, n + 1) if any(lit.endswith(piece[:j]) for lit in literals)}
    todo, seen = list(starts), set(starts)
    while todo:
        p = todo.pop()
        if p == n:
            return True
        rest = piece[p:]
        if any(lit.startswith(rest) for lit in literals):
            return True
        for lit in literals:
            if rest.startswith(lit) and p + len(lit) not in seen:
                seen.add(p + len(lit))
                todo.append(p + len(lit))
    return False


def line_matches(line, literals):
    return all(piece_matches(p, literals) for p in PLACEHOLDER.split(line) if p)


def quoted_lines(guide):
    lines, inside = [], False
    for raw in guide.splitlines():
        if raw.strip().startswith("```"):
            inside = raw.strip() == "```log" if not inside else False
            continue
        if inside and raw.strip():
            lines.append(raw.strip())
    return lines


# The matcher itself: lines as the code joins them pass, changed ones fail.
SELF_CASES = [
    # (literals, line, matches)
    (['"audio: " + e + " — capture starts when"'], "audio: <why> — capture starts when", True),
    (['"lock " + p + " held by"', '" — exiting"'], "lock <path> held by — exiting", True),
    (['"lock " + p + " held by"', '" — exiting"'], "lock <path> held by another — exiting", False),
    (['"no display — running headless"'], "no display — running headless", True),
    (['"no display — running headless"'], "no display — running headlessly", False),
    (['"a " "b"'], "a b", True),
    (['"em\\u2014dash"'], "em—dash", True),
    (['"x = " + v'], "x = <value> extra", False),
]


def self_check():
    for sources, line, want in SELF_CASES:
        got = line_matches(line, set(literals_of(" ".join(sources))))
        if got != want:
            print("FAIL: matcher on %r with %s gave %s" % (line, sources, got))
            return False
    return True


def main(root):
    if not self_check():
        return 1
    with open(os.path.join(root, "docs", "USER-GUIDE.md"), encoding="utf-8") as f:
        guide = f.read()
    literals = source_literals(os.path.join(root, "src"))
    lines = quoted_lines(guide)
    # A guide whose blocks lost their tag would check nothing.
    if len(lines) < 8:
        print("FAIL: only %d quoted log lines found in the guide" % len(lines))
        return 1
    failed = [line for line in lines if not line_matches(line, literals)]
    for line in failed:
        print("FAIL: not a line the server prints:", line)
    for picture in re.findall(r"!\[[^\]]*\]\(([^)]+)\)", guide):
        path = os.path.join(root, "docs", picture)
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            print("FAIL: the guide shows a missing picture:", picture)
            failed.append(picture)
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        top = "".join(f.readlines()[:5])
    if "docs/USER-GUIDE.md" not in top:
        print("FAIL: README.md does not link docs/USER-GUIDE.md in its first lines")
        failed.append("README.md")
    if failed:
        return 1
    print("%d quoted log lines found in the sources" % len(lines))
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
