#!/usr/bin/env python3
"""Checks the include lines under src/ against the room layering.

Rooms may include only rooms below them (the table below is the whole rule; it
has no circle), and only the platform adapters and the program entry may
include the desktop's libraries (X11, GTK, PulseAudio, Avahi, AT-SPI).
Prints one line per violation and exits 1 if there is any.
Usage: check-layering.py [SRC_DIR]"""

import os
import re
import sys

# room -> the rooms it may include besides itself.
LOWER = {"base": set()}
LOWER["dispatch"] = {"base"}
LOWER["protocol"] = {"base"}
LOWER["keys"] = {"base", "protocol"}
CORE = {"base", "dispatch", "protocol"}
LOWER["server"] = CORE | {"keys"}
LOWER["media"] = set(CORE)
LOWER["input"] = set(CORE)
LOWER["services"] = set(CORE)
SUBSYSTEMS = {"keys", "server", "media", "input", "services"}
LOWER["session"] = CORE | SUBSYSTEMS
LOWER["menubar"] = CORE | {"keys", "server"}
# Adapters implement the subsystems' interfaces; they never reach the glue,
# the entry point or one another.
PLATFORM = CORE | SUBSYSTEMS | {"menubar"}
# What several desktop backends share (pixel conversion, the key table, the
# PipeWire consumer, the Wayland connection): any adapter may include these, and
# they include no adapter.
SHARED_PLATFORM = {"platform/common", "platform/pipewire", "platform/wayland"}
LOWER["client"] = {"base", "protocol"}
LOWER["app"] = None  # the entry point wires everything

DESKTOP_HEADERS = re.compile(
    r"^(X11/|gtk/|gdk/|gdk-pixbuf/|pulse/|avahi-|atspi/|at-spi|libayatana-appindicator|"
    r"libappindicator)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def room_of(rel):
    parts = rel.split("/")
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def allowed(src_room, dst_room):
    if src_room == dst_room:
        return True
    if src_room.startswith("platform/"):
        if dst_room in SHARED_PLATFORM:
            return src_room not in SHARED_PLATFORM or dst_room == "platform/common"
        return dst_room in PLATFORM
    lower = LOWER.get(src_room, set())
    return lower is None or dst_room in lower


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    src = os.path.normpath(src)
    rooms = {room_of(os.path.relpath(os.path.join(d, "x"), src)) for d, _, _ in os.walk(src)}
    problems = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".hpp", ".cc")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            room = room_of(rel)
            if room not in LOWER and not room.startswith("platform/"):
                problems.append(f"{rel}: room '{room}' is not in the layering table")
                continue
            entry = rel == "app/main.cpp"
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, target = m.groups()
                    if kind == "<":
                        if DESKTOP_HEADERS.match(target) and not room.startswith("platform/") \
                                and not entry:
                            problems.append(f"{rel}:{number}: desktop header <{target}> outside "
                                            "src/platform/ and app/main.cpp")
                        continue
                    dst = room_of(target)
                    if dst not in rooms:
                        continue  # a header beside the file, or a test's own
                    if not allowed(room, dst):
                        problems.append(f"{rel}:{number}: {room} may not include {target} ({dst})")
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} violation(s)")
        return 1
    print("layering: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
