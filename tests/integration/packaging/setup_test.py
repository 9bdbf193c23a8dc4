#!/usr/bin/env python3
"""Process test of the set-up on a desktop that already has a sound server:
scripts/run-server.sh's package step runs against apt's solver (apt-get -s)
with the package database of a PipeWire desktop (pipewire-pulse and
WirePlumber installed as apt itself would install them, no PulseAudio daemon).
It must plan to install the build and runtime packages and nothing that is a
sound server or a test tool, and remove nothing. The full list CI installs is
checked the same way and does bring the PulseAudio daemon, so the check can
see one. Nothing is installed: apt-get -s reads the package lists and writes
only into the test's folder.
Usage: setup_test.py SOURCE_DIR"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, check, missing_tools, run  # noqa: E402

# What a PipeWire desktop runs as its sound server.
DESKTOP_AUDIO = ["pipewire-pulse", "wireplumber"]
SOUND_SERVER = re.compile(r"(pulseaudio|pulseaudio-module-.*|pipewire-pulse|pipewire-jack|"
                          r"jackd[12]?|wireplumber|pipewire-media-session.*)")
# Fields of a package list entry that a package database does not keep.
ARCHIVE_FIELDS = ("Filename", "Size", "MD5sum", "SHA1", "SHA256", "SHA512", "Description-md5")


def apt_options(db):
    """apt reading the package database in `db`, caching nothing outside it."""
    return ["-o", "Dir::State::status=" + os.path.join(db, "status"),
            "-o", "Dir::State::extended_states=" + os.path.join(db, "extended_states"),
            "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache="]


def sh(args, **kwargs):
    r = subprocess.run(args, capture_output=True, text=True, timeout=600, **kwargs)
    return r.returncode, r.stdout, r.stderr


def plan(output):
    """apt-get -s output -> ({package: version} to install, [packages to remove])."""
    installs = dict(re.findall(r"^Inst (\S+) (?:\[\S+\] )?\((\S+)", output, re.M))
    removals = re.findall(r"^Remv (\S+)", output, re.M)
    return installs, removals


def make_desktop_db(work):
    """A package database holding exactly what apt installs for a PipeWire
    sound server on an empty machine, every package marked installed."""
    db = work.path("pipewire-desktop")
    os.makedirs(db)
    for name in ("status", "extended_states"):
        open(os.path.join(db, name), "w").close()
    rc, out, err = sh(["apt-get", "-s", *apt_options(db), "install", *DESKTOP_AUDIO])
    check(rc == 0, "apt cannot plan a PipeWire desktop: " + err)
    installs, _ = plan(out)
    check(set(DESKTOP_AUDIO) <= set(installs), "the desktop plan lacks %s" % DESKTOP_AUDIO)
    rc, out, err = sh(["apt-cache", *apt_options(db), "show",
                       *("%s=%s" % item for item in sorted(installs.items()))])
    check(rc == 0, "apt-cache show: " + err)
    stanzas = {}
    for stanza in out.strip().split("\n\n"):
        fields = [f for f in re.split(r"\n(?=\S)", stanza.strip())
                  if not f.startswith(tuple(name + ":" for name in ARCHIVE_FIELDS))]
        name = fields[0].split(": ", 1)[1]
        arch = re.search(r"^Architecture: (\S+)", stanza, re.M).group(1)
        # The same version may stand in several lists: one entry each.
        stanzas[(name, arch)] = "\n".join(fields[:1] + ["Status: install ok installed"] +
                                          fields[1:])
    check(len(stanzas) == len(installs), "%d entries for %d packages" % (len(stanzas),
                                                                        len(installs)))
    with open(os.path.join(db, "status"), "w") as f:
        f.write("\n\n".join(stanzas.values()) + "\n")
    # A consistent machine: apt finds nothing broken in it.
    rc, out, err = sh(["apt-get", "-s", *apt_options(db), "check"])
    check(rc == 0, "the simulated desktop is inconsistent: " + out + err)
    print("PipeWire desktop: %d packages installed, among them %s"
          % (len(stanzas), ", ".join(DESKTOP_AUDIO)))
    return db


def package_list(source, name):
    with open(os.path.join(source, "scripts", "packages", name + ".txt")) as f:
        return {p for line in f for w in line.split("#", 1)[0].split() for p in w.split("|")}


def sound_servers(names):
    return sorted(n for n in names if SOUND_SERVER.fullmatch(n.split(":")[0]))


def main(work, source):
    missing = missing_tools("apt-get", "apt-cache", "dpkg-query")
    if missing:
        print("SKIP:", " ".join(missing), "not installed")
        return SKIP
    rc, out, _ = sh(["apt-cache", "policy", "pipewire-pulse"])
    if rc != 0 or not re.search(r"Candidate: (?!\(none\))", out):
        print("SKIP: no package lists to solve against (apt-get update has not run)")
        return SKIP
    db = make_desktop_db(work)
    env = dict(work.env, VELQOR_SETUP_SIMULATE=db)

    # What run-server.sh really runs, as a dry run against the desktop's database.
    rc, out, err = sh(["bash", os.path.join(source, "scripts", "run-server.sh"), "--setup-only"],
                      env=env)
    check(rc == 0, "run-server.sh --setup-only: %s\n%s" % (out[-3000:], err))
    asked = re.search(r"^setup: installing (.*)$", out, re.M)
    check(asked, "run-server.sh asked for nothing:\n" + out[-3000:])
    asked = set(asked.group(1).split())
    installs, removals = plan(out)
    check("libgtk-3-dev" in asked and asked <= set(installs),
          "the solver would not install what was asked: %s" % sorted(asked - set(installs)))
    # The desktop has no Hangul font: the Korean menu needs one.
    check("fonts-nanum" in asked, "run-server.sh brings no Hangul font: %s" % sorted(asked))
    check(not asked & package_list(source, "test"),
          "run-server.sh asks for test tools: %s" % sorted(asked & package_list(source, "test")))
    check(not sound_servers(installs), "run-server.sh would install a sound server: %s"
          % sound_servers(installs))
    check(not removals, "run-server.sh would remove %s" % removals)
    print("run-server.sh: %d packages asked for, %d to install, no sound server, nothing removed"
          % (len(asked), len(installs)))

    # The full list CI installs does bring a sound server: the check above can see one.
    rc, out, err = sh(["bash", os.path.join(source, "scripts", "setup-debian.sh"), "test"],
                      env=env)
    check(rc == 0, "setup-debian.sh test: %s\n%s" % (out[-3000:], err))
    installs, _ = plan(out)
    check("pulseaudio" in sound_servers(installs),
          "the CI list plans no PulseAudio daemon: %s" % sorted(installs))
    print("CI's test list on the same desktop: would install %s" % sound_servers(installs))
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(run(main, sys.argv[1]))
