#!/usr/bin/env python3
"""Process test of the installation: `cmake --install` puts the binaries, the
systemd user unit and the autostart entry in place (checked with
systemd-analyze and desktop-file-validate); CPack's .deb depends on runtime
libraries only, apt accepts it, and the packaged server starts and stops.
Usage: packaging_test.py BUILD_DIR"""

import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Server, check, missing_tools, run  # noqa: E402


def sh(args, **kwargs):
    r = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    return r.returncode, r.stdout + r.stderr


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def check_install(work, build):
    dest = work.path("dest")
    rc, out = sh(["cmake", "--install", build], env=dict(os.environ, DESTDIR=dest))
    check(rc == 0, "cmake --install: " + out)
    prefix = cache_value(build, "CMAKE_INSTALL_PREFIX")
    root = dest + prefix
    for path in ("bin/velqor-server", "bin/velqor-client"):
        check(os.access(os.path.join(root, path), os.X_OK), path + " not installed")
    unit = os.path.join(root, "lib/systemd/user/velqor-server.service")
    text = open(unit).read()
    check("ExecStart=%s/bin/velqor-server\n" % prefix in text, "unit's ExecStart:\n" + text)
    check("Restart=on-failure" in text, "the unit does not restart on failure")
    check("After=graphical-session.target" in text, "the unit does not follow the session")
    # A held lock (3) or a session no backend serves (4) would only fail again.
    check("RestartPreventExitStatus=3 4\n" in text, "the unit restarts into refusals:\n" + text)

    # The unit as it would run from this tree: the binary it names must exist.
    local = work.path("velqor-server.service")
    with open(local, "w") as f:
        f.write(text.replace("ExecStart=" + prefix, "ExecStart=" + root))
    runtime = work.path("xdg-runtime")
    os.makedirs(runtime, mode=0o700)
    rc, out = sh(["systemd-analyze", "--user", "verify", local],
                 env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
    check(rc == 0 and out.strip() == "", "systemd-analyze verify: %s %s" % (rc, out))

    entry = os.path.join(dest, "etc/xdg/autostart/velqor-server.desktop")
    rc, out = sh(["desktop-file-validate", entry])
    check(rc == 0 and out.strip() == "", "desktop-file-validate: " + out)
    app = os.path.join(dest, prefix.lstrip("/"), "share/applications/velqor.desktop")
    rc, out = sh(["desktop-file-validate", app])
    check(rc == 0 and out.strip() == "", "desktop-file-validate (application entry): " + out)
    text = open(app).read()
    check("Name=Velqor\n" in text and "Exec=velqor-server --show-qr\n" in text and
          "Icon=velqor\n" in text, "application entry:\n" + text)
    check(os.path.exists(os.path.join(dest, prefix.lstrip("/"),
                                      "share/icons/hicolor/scalable/apps/velqor.svg")),
          "the entry's icon is not installed")
    print("install: binaries, unit, autostart and application entries under", prefix)


def check_package(work, build, client):
    out_dir = work.path("pkg")
    rc, out = sh(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out_dir])
    check(rc == 0, "cpack: " + out)
    debs = glob.glob(os.path.join(out_dir, "velqor_*.deb"))
    check(len(debs) == 1, "packages made: %s" % debs)
    deb = debs[0]
    rc, depends = sh(["dpkg-deb", "-f", deb, "Depends"])
    check(rc == 0, "dpkg-deb: " + depends)
    names = [re.split(r"[ (]", d.strip())[0] for d in depends.split(",")]
    print("Depends:", ", ".join(names))
    check(not [n for n in names if n.endswith("-dev")], "build packages in Depends: " + depends)
    for wanted in ("libx264", "libssl3", "libpulse0", "openssl", "xdg-utils",
                   "libpipewire-0.3-0", "libwayland-client0", "libxkbcommon0"):
        check(any(n.startswith(wanted) for n in names), wanted + " missing from Depends")
    # Labels are Korean: some Hangul font must come with the package.
    check(re.search(r"(^|, )fonts-nanum \| fonts-noto-cjk", depends),
          "no Hangul font in Depends: " + depends)
    rc, listing = sh(["dpkg-deb", "-c", deb])
    for path in ("./usr/bin/velqor-server", "./usr/lib/systemd/user/velqor-server.service",
                 "./etc/xdg/autostart/velqor-server.desktop",
                 "./usr/share/applications/velqor.desktop",
                 "./usr/share/icons/hicolor/scalable/apps/velqor.svg"):
        check(path in listing, path + " not in the package")
    # apt resolves it on this system (simulated: the test changes nothing).
    rc, out = sh(["apt-get", "install", "-s", "--no-install-recommends", deb])
    check(rc == 0 and "Inst velqor" in out, "apt-get install -s: " + out[-2000:])

    root = work.path("extracted")
    rc, out = sh(["dpkg-deb", "-x", deb, root])
    check(rc == 0, "dpkg-deb -x: " + out)
    binary = os.path.join(root, "usr/bin/velqor-server")
    rc, out = sh([binary, "--version"])
    check(rc == 0 and out.startswith("velqor-server "), "packaged --version: %s %r" % (rc, out))
    server = Server(work, binary, client)
    server.start("--test-pattern")
    check(server.stop() == 0, "the packaged server did not end cleanly")
    print("package:", os.path.basename(deb), "installs (simulated) and its server starts")


def main(work, build):
    missing = missing_tools("cpack", "dpkg-deb", "apt-get", "systemd-analyze",
                            "desktop-file-validate")
    if missing:
        print("SKIP:", " ".join(missing), "not installed")
        return SKIP
    check_install(work, build)
    check_package(work, build, os.path.join(build, "src/client/velqor-client"))
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(run(main, sys.argv[1]))
