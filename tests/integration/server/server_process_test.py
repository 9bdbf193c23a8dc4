#!/usr/bin/env python3
"""Process tests of velqor-server: start-up, PIN pairing, the pairing URL's
addresses, key regeneration, start failure, signals and DNS-SD.
Usage: server_process_test.py CASE SERVER CLIENT

Servers that authenticate clients run with --test-pattern, so a session's media
needs no X display."""

import hashlib
import os
import re
import select
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import SKIP, Failure, Server, check, missing_tools, run  # noqa: E402

import host_interfaces  # noqa: E402


def case_startup(server):
    server.start("--test-pattern")
    msgs = server.messages()
    check(msgs[0] == "startup port=%d size=1920x1080@30 br=8000000 psk=32B testPattern=true"
          % server.port, "first line: %r" % msgs[0])
    check(any(m.startswith("TLS cert fingerprint sha256=") for m in msgs), "no fingerprint line")
    check(any(m.startswith("server listening on :%d, bonjour name=" % server.port) for m in msgs),
          "no listening line")
    # No display: one line says what runs and what does not.
    display = [m for m in msgs if "display" in m.lower()]
    check(len(display) == 1 and display[0].startswith("no display — running headless: "),
          "display lines: %s" % display)
    st = os.stat(server.psk_file())
    check(stat.S_IMODE(st.st_mode) == 0o600, "key file mode %o" % stat.S_IMODE(st.st_mode))
    check(re.fullmatch(r"[0-9a-f]{64}", server.psk_hex()), "key file content")

    rc, out, err = server.ctl("status")
    check(rc == 0, "ctl status failed: %s" % err)
    fingerprint = [m for m in msgs if m.startswith("TLS cert fingerprint sha256=")][0].split("=")[1]
    check(out == "port=%d\nfingerprint=%s\nauthenticated=no\npending=0\npairing=closed\n"
          % (server.port, fingerprint), "status reply %r" % out)

    # A client authenticated with the key file shows up in the status.
    dump = subprocess.Popen([server.client, "dump", "--host", "127.0.0.1", "--port",
                             str(server.port), "--psk-file", server.psk_file(),
                             "--seconds", "30"], env=server.env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    end = time.time() + 10
    while time.time() < end and "authenticated=yes" not in server.ctl("status")[1]:
        time.sleep(0.1)
    check("authenticated=yes" in server.ctl("status")[1], "client never authenticated")

    rc, out = server.client_run("ping", "--psk-file", server.psk_file())
    check(rc == 0, "ping failed: %s" % out)
    # That second client evicted the dumping one with BYE normal.
    out, _ = dump.communicate(timeout=10)
    check("server bye normal (1)" in out, "dump output: %r" % out)
    check(dump.returncode == 0, "dump exit %s" % dump.returncode)
    server.assert_no_secrets([server.psk_hex()])


def log_fingerprint(server):
    """The certificate's SHA-256 as the server logged it at start."""
    lines = [m for m in server.messages() if m.startswith("TLS cert fingerprint sha256=")]
    check(lines, "no fingerprint line:\n" + server.log())
    return lines[0].split("=")[1]


def short_form(fingerprint):
    return " ".join(fingerprint[i:i + 4] for i in range(0, 16, 4))


def ctl_pin(server):
    """Opens the PIN window; the PIN, after checking the certificate line below it."""
    rc, out, err = server.ctl("pin")
    check(rc == 0 and out == "%s\ncertificate %s\n" % (out[:6], short_form(log_fingerprint(server)))
          and re.fullmatch(r"\d{6}", out[:6]), "ctl pin: %r %r" % (out, err))
    return out[:6]


def case_pairing(server):
    server.start("--test-pattern")
    pin = ctl_pin(server)
    key_out = os.path.join(server.work.dir, "paired-psk")
    rc, out = server.client_run("pair", "--pin", pin, "--out", key_out)
    check(rc == 0, "pair failed: %s" % out)
    with open(key_out) as f:
        check(f.read().strip() == server.psk_hex(), "paired key differs from the server's")
    # The key stays in its 0600 file; the terminal gets its place and the server's identity.
    check(server.psk_hex() not in out, "pair printed the key: %s" % out)
    check(stat.S_IMODE(os.stat(key_out).st_mode) == 0o600, "paired key file not 0600")
    check("key saved to %s (mode 0600" % key_out in out, "pair output: %s" % out)
    fingerprint = [m for m in server.messages() if m.startswith("TLS cert fingerprint sha256=")]
    check(fingerprint and "server cert sha256=%s" % fingerprint[0].split("=")[1] in out,
          "pair output lacks the server's fingerprint: %s" % out)
    # The short form the PIN window shows, and the certificate pinned beside the key.
    check("certificate %s " % short_form(log_fingerprint(server)) in out,
          "pair output lacks the short fingerprint: %s" % out)
    with open(key_out + ".fp") as f:
        check(f.read() == log_fingerprint(server) + "\n", "pinned fingerprint file")
    rc, out = server.client_run("auth", "--psk-file", key_out)
    check(rc == 0, "auth with the paired key failed: %s" % out)
    rc, out = server.client_run("pair", "--pin", pin, "--out", key_out + "2")
    check(rc == 5 and "noActivePIN" in out, "used PIN again: %s %s" % (rc, out))

    pins = [pin, ctl_pin(server)]
    wrong = "000000" if pins[1] != "000000" else "111111"
    for _ in range(3):
        rc, out = server.client_run("pair", "--pin", wrong, "--out", key_out + "3")
        check(rc == 5 and "wrongPIN" in out, "wrong PIN: %s %s" % (rc, out))
    rc, out = server.client_run("pair", "--pin", pins[1], "--out", key_out + "3")
    check(rc == 5 and "noActivePIN" in out, "after three wrong PINs: %s %s" % (rc, out))

    pins.append(ctl_pin(server))
    rc, out, _ = server.ctl("pin-stop")
    check(rc == 0, "pin-stop")
    rc, out = server.client_run("pair", "--pin", pins[2], "--out", key_out + "4")
    check(rc == 5 and "noActivePIN" in out, "after pin-stop: %s %s" % (rc, out))

    rc, url, _ = server.ctl("pairing-url")
    url = url.strip()
    check(re.fullmatch(r"velqor://pair\?host=[0-9.]+&port=%d&psk=%s(&mac=[0-9a-f:]{17})?&fp=%s"
                       % (server.port, server.psk_hex(), log_fingerprint(server)), url),
          "pairing URL %r" % url)
    rc, out = server.client_run("auth", "--url", url)
    check(rc == 0, "auth by URL failed: %s" % out)
    server.assert_no_secrets(pins + [server.psk_hex()])


def case_pairing_addresses(server):
    """The URL's mac and host are those of this machine's interfaces by the same
    rules, read here from the kernel without the server's code."""
    server.start("--test-pattern")
    rc, url, err = server.ctl("pairing-url")
    check(rc == 0, "pairing-url: %r" % err)
    url = url.strip()
    params = dict(p.split("=", 1) for p in url.split("?", 1)[1].split("&"))

    route = host_interfaces.default_route_interface()
    macs = host_interfaces.hardware_addresses()
    physical = [n for n in host_interfaces.physical_interfaces() if n in macs]
    if route in physical:
        want_mac, why = macs[route], "the default-route interface %s" % route
    elif physical:
        want_mac, why = macs[physical[0]], "no physical default route (%s): %s" % (
            route, physical[0])
    else:
        want_mac, why = None, "no physical interface among %s" % sorted(macs)
    print("mac: expecting %s, %s" % (want_mac, why))
    check(params.get("mac") == want_mac, "URL %r: mac should be %s (%s)" % (url, want_mac, why))

    addresses = host_interfaces.ipv4_addresses()
    everywhere = [a for found in addresses.values() for a in found]
    check(params["host"] in everywhere or params["host"] == "127.0.0.1",
          "URL %r: host is none of this machine's addresses %s" % (url, addresses))
    shared = [a for a in everywhere if host_interfaces.in_shared_range(a)]
    tunnels = [n for n, found in addresses.items() if host_interfaces.is_tunnel(n) and found]
    if shared:
        want_host, why = shared, "in 100.64.0.0/10"
    elif tunnels:
        want_host, why = [a for n in tunnels for a in addresses[n]], "of a tunnel %s" % tunnels
    elif addresses.get(route):
        want_host, why = addresses[route][:1], "of the default-route interface %s" % route
    else:
        want_host, why = everywhere, "any of the machine's"
    print("host: expecting one of %s, %s" % (want_host, why))
    check(params["host"] in want_host, "URL %r: host should be %s (%s)" % (url, want_host, why))


def case_regenerate(server):
    server.start("--test-pattern")
    old_hex = server.psk_hex()
    old_file = os.path.join(server.work.dir, "old-psk")
    shutil.copy(server.psk_file(), old_file)
    # Without --yes and without a terminal nothing changes.
    rc, out, err = server.ctl("regenerate-psk")
    check(rc == 2 and server.psk_hex() == old_hex, "unconfirmed regeneration: %s %r" % (rc, err))

    dump = subprocess.Popen([server.client, "dump", "--host", "127.0.0.1", "--port",
                             str(server.port), "--psk-file", server.psk_file(),
                             "--seconds", "30"], env=server.env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    end = time.time() + 10
    while time.time() < end and "authenticated=yes" not in server.ctl("status")[1]:
        time.sleep(0.1)
    rc, out, err = server.ctl("regenerate-psk", "--yes")
    check(rc == 0, "ctl regenerate-psk --yes: %r %r" % (out, err))
    new_hex = server.psk_hex()
    check(new_hex != old_hex and re.fullmatch(r"[0-9a-f]{64}", new_hex), "key not replaced")
    out, _ = dump.communicate(timeout=10)
    check("server bye normal (1)" in out, "authenticated client was not ended: %r" % out)
    server.wait_for_line("PSK regenerated at %s — applied live" % server.psk_file())
    server.wait_for_line("server PSK updated; active sessions terminated")

    rc, out = server.client_run("auth", "--psk-file", old_file)
    check(rc == 3, "old key accepted: %s %s" % (rc, out))
    rc, out = server.client_run("auth", "--psk-file", server.psk_file())
    check(rc == 0, "new key refused: %s" % out)

    # A key that cannot be written is reported to the caller; the server keeps
    # serving with the key it has.
    kept = os.path.join(server.work.dir, "kept-psk")
    shutil.copy(server.psk_file(), kept)
    os.remove(server.psk_file())
    os.mkdir(server.psk_file())  # nothing can be renamed over a folder
    rc, out, err = server.ctl("regenerate-psk", "--yes")
    check(rc == 1 and out.startswith("error: key not regenerated ("),
          "failed regeneration: %s %r %r" % (rc, out, err))
    check(server.proc.poll() is None, "server ended after a failed regeneration")
    rc, out = server.client_run("auth", "--psk-file", kept)
    check(rc == 0, "the old key no longer works after a failed regeneration: %s" % out)
    os.rmdir(server.psk_file())
    server.assert_no_secrets([old_hex, new_hex])


def case_port_in_use(server):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("0.0.0.0", server.port))
        taken.listen(1)
        server.start(wait=False)
        try:
            rc = server.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("server kept running on a taken port")
    msgs = server.messages()
    check(rc == 1, "exit status %s" % rc)
    check(any(m.startswith("server start failed: ") for m in msgs), "log:\n" + server.log())
    check(not any(m.startswith("server listening") for m in msgs), "claims to listen")


def case_bad_identity(server):
    # Unusable TLS files are never regenerated: the start fails.
    folder = os.path.join(server.work.home, ".local", "share", "VelqorServer")
    os.makedirs(folder, mode=0o700)
    for name in ("server-cert.pem", "server-key.pem"):
        with open(os.path.join(folder, name), "w") as f:
            f.write("-----BEGIN GARBAGE-----\nnot a pem body\n-----END GARBAGE-----\n")
    server.start(wait=False)
    try:
        rc = server.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("server kept running without a TLS identity")
    msgs = server.messages()
    check(rc == 1, "exit status %s" % rc)
    check("server start failed: TLS cert init failed" in msgs, "log:\n" + server.log())


def processes_marked(mark):
    """Pids whose environment holds `mark` (what they inherited from the test)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def failed_start_in_session(server, want_rc, want_line, before_lock):
    """A desktop session without a session bus: the toolkit would launch one (and an
    accessibility bus) that outlive a start that fails. No process may be left, and a
    start refused `before_lock` writes no lock file."""
    if missing_tools("Xvfb"):
        print("Xvfb is needed")
        return SKIP
    server.work.start_xvfb("320x240")
    mark = "VQTEST_WORKSPACE=" + server.work.dir
    server.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    server.env["VQTEST_WORKSPACE"] = server.work.dir
    server.start(wait=False)
    try:
        rc = server.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise Failure("server kept running")
    check(rc == want_rc, "exit status %s" % rc)
    lock = os.path.join(server.work.runtime, "velqor-server.lock")
    lock_left = before_lock and os.path.exists(lock)
    time.sleep(1)  # anything launched on the way has had time to show up
    left = processes_marked(mark.encode())
    names = []
    for pid in left:  # named for the message, then ended: they would outlive the test
        try:
            with open("/proc/%d/comm" % pid) as f:
                names.append(f.read().strip())
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    check(not lock_left and not left, "a failed start left the lock file: %s; left processes "
          "behind: %s" % (lock_left, ", ".join(names) or "none"))
    check(want_line(server.messages()), "log:\n" + server.log())


def case_bad_key_in_session(server):
    # Refused before the lock is taken.
    with open(server.psk_file(), "w") as f:
        f.write("not a key\n")
    refusal = "ERROR: psk must be exactly 32 bytes (got 10). hex form = 64 chars."
    return failed_start_in_session(server, 2, lambda msgs: msgs == [refusal], True)


def case_port_in_use_in_session(server):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("0.0.0.0", server.port))
        taken.listen(1)
        return failed_start_in_session(
            server, 1, lambda msgs: msgs[-1].startswith("server start failed: ") and
            not any("display" in m for m in msgs), False)


def case_wayland_session(server):
    # In a Wayland session without GNOME's service or a wlroots compositor (here
    # no compositor at all behind WAYLAND_DISPLAY) the X11 backend would see
    # XWayland's empty root window: refused at once, before the lock or the key
    # file, unless asked for by name.
    server.env["XDG_SESSION_TYPE"] = "wayland"
    server.env["WAYLAND_DISPLAY"] = "wayland-7"
    server.start(wait=False)
    try:
        rc = server.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("server kept running in a Wayland session")
    check(rc == 4, "exit status %s" % rc)
    msgs = server.messages()
    check(len(msgs) == 1 and msgs[0].startswith(
        "this is a Wayland session (WAYLAND_DISPLAY=wayland-7) with neither GNOME's "
        "remote-desktop service nor the wlroots"), "log:\n" + server.log())
    check(not os.path.exists(server.psk_file()), "a refused start wrote the key file")
    check(not os.path.exists(os.path.join(server.work.runtime, "velqor-server.lock")),
          "a refused start wrote the lock file")
    server.log_file.close()

    server.start("--test-pattern", "--desktop", "x11")
    check("desktop: x11 through XWayland (asked for): only X applications are seen and "
          "controlled" in server.messages(), "log:\n" + server.log())
    check(server.stop() == 0, "the XWayland server did not end cleanly")


def case_signals(server):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        server.start()
        # With no options: the defaults in the first line.
        first = server.messages()[0]
        check(first == "startup port=%d size=1920x1080@30 br=8000000 psk=32B testPattern=false"
              % server.port, "first line: %r" % first)
        rc = server.stop(sig)
        check(rc == 0, "exit status %s after %s" % (rc, sig))
        check(not os.path.exists(os.path.join(server.work.runtime, "velqor", "control.sock")),
              "control socket left behind")
        server.log_file.close()


def case_single_instance(server):
    server.start("--test-pattern")
    # The user's runtime folder, not the data folder: one server per user.
    lock = os.path.join(server.work.runtime, "velqor-server.lock")
    # A routing left by a crash would be undone by a start that gets that far.
    state = os.path.join(server.work.home, ".local", "share", "VelqorServer", "audio-routing.state")
    with open(state, "w") as f:
        f.write("default=alsa_output.fake\n")
    with open(lock) as f:
        holder = f.read()
    check(holder == "%d\n" % server.proc.pid, "lock file holds %r" % holder)

    # The same user: the same workspace, so the same HOME and runtime folder.
    second = Server(server.work, server.binary, server.client, "server2.log")
    second.start("--test-pattern", wait=False)
    try:
        rc = second.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("a second server kept running")
    msgs = second.messages()
    check(rc == 3, "second instance exit status %s" % rc)
    check(msgs == ["instance lock %s held by another velqor-server — exiting" % lock],
          "second instance log: %r" % msgs)
    with open(state) as f:
        check(f.read() == "default=alsa_output.fake\n", "the second instance touched the state")
    with open(lock) as f:
        check(f.read() == holder, "the second instance rewrote the lock file")

    # The same user with another data folder: still the same speakers and screen.
    other_data = os.path.join(server.work.dir, "other-data")
    server.work.env["XDG_DATA_HOME"] = other_data
    try:
        third = Server(server.work, server.binary, server.client, "server3.log")
        third.start("--test-pattern", wait=False)
        rc = third.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("a server with another XDG_DATA_HOME kept running")
    finally:
        del server.work.env["XDG_DATA_HOME"]
    check(rc == 3, "another data folder: exit status %s" % rc)
    check(third.messages() == msgs, "another data folder: log %r" % third.messages())
    check(not os.path.exists(other_data), "the refused server made its data folder")
    os.remove(state)
    # The first one is untouched and still serves, its control socket included.
    rc, out = server.client_run("auth", "--psk-file", server.psk_file())
    check(rc == 0, "first server no longer serves: %s" % out)
    check(server.ctl("status")[0] == 0, "first server's control socket gone")


def read_frame(sock, deadline):
    """The next (type, payload) from a TLS socket, or None at end of stream."""
    def exactly(n):
        data = b""
        while len(data) < n:
            sock.settimeout(max(0.05, deadline - time.time()))
            chunk = sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    header = exactly(16)
    if header is None:
        return None
    check(header[:4] == b"VQ2\0", "bad magic %r" % header[:4])
    payload = exactly(int.from_bytes(header[12:16], "big"))
    return header[5], payload


def case_shutdown_byes(server):
    server.start("--test-pattern")
    # An authenticated client, a pending one (TLS up, no HELLO) and one that
    # never even completes its TLS handshake.
    dump = subprocess.Popen([server.client, "dump", "--host", "127.0.0.1", "--port",
                             str(server.port), "--psk-file", server.psk_file(),
                             "--seconds", "60"], env=server.env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    end = time.time() + 10
    while time.time() < end and "authenticated=yes" not in server.ctl("status")[1]:
        time.sleep(0.1)
    check("authenticated=yes" in server.ctl("status")[1], "client never authenticated")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    pending = context.wrap_socket(socket.create_connection(("127.0.0.1", server.port), 10))
    stuck = socket.create_connection(("127.0.0.1", server.port), 10)
    end = time.time() + 10
    while time.time() < end and "pending=2" not in server.ctl("status")[1]:
        time.sleep(0.1)
    check("pending=2" in server.ctl("status")[1], "status: %r" % server.ctl("status")[1])

    started = time.time()
    server.proc.send_signal(signal.SIGTERM)
    frame = read_frame(pending, time.time() + 10)
    check(frame == (0xff, b"\x01"), "pending client got %r, not BYE normal" % (frame,))
    out, _ = dump.communicate(timeout=10)
    check("server bye normal (1)" in out, "authenticated client: %r" % out)
    try:
        rc = server.proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        raise Failure("server still running 20 s after SIGTERM")
    took = time.time() - started
    check(rc == 0, "exit status %s" % rc)
    # About a second of flush for the peer that never answers, plus start-up's
    # undo work; generous for a loaded machine.
    check(took < 6, "shutdown took %.1f s with a stuck peer" % took)
    print("shutdown with a stuck peer took %.2f s" % took)
    pending.close()
    stuck.close()


def case_pending_fair(server):
    """Idle connections from another address (127.0.0.2: another machine, as the
    server sees it), TLS done or never begun, do not stop a client on 127.0.0.1."""
    server.start("--test-pattern")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    idle = []
    for tls in (True, False, False, False, False):
        raw = socket.create_connection(("127.0.0.1", server.port), 10,
                                       source_address=("127.0.0.2", 0))
        idle.append(context.wrap_socket(raw) if tls else raw)
    server.wait_for_line("pending pool: 127.0.0.2 holds 2 \u2014 rejecting new conn", count=3)
    rc, out = server.client_run("auth", "--psk-file", server.psk_file())
    check(rc == 0, "a client beside 127.0.0.2's idle connections: %s %r" % (rc, out))
    check(not any(m.startswith("pending pool full") for m in server.messages()),
          "one address filled the pool: %r" % server.messages())
    for conn in idle:
        conn.close()


def avahi_running():
    if not shutil.which("avahi-daemon") or not shutil.which("avahi-browse"):
        return False
    return subprocess.run(["avahi-daemon", "--check"], capture_output=True).returncode == 0


def case_dnssd(server):
    # Without a reachable daemon: one line, and the server serves on.
    server.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=%s/no-bus" % server.work.dir
    server.start("--test-pattern")
    lines = [m for m in server.messages() if m.startswith("DNS-SD unavailable")]
    check(len(lines) == 1, "log:\n" + server.log())
    rc, out = server.client_run("auth", "--psk-file", server.psk_file())
    check(rc == 0, "server without DNS-SD does not serve: %s" % out)
    server.stop()
    server.log_file.close()

    if not avahi_running():
        print("avahi-daemon not running: advertisement not checked")
        return SKIP
    del server.env["DBUS_SYSTEM_BUS_ADDRESS"]
    server.start("--test-pattern")
    name = [m for m in server.messages() if m.startswith("server listening on :")][0]
    name = name.split("bonjour name=", 1)[1]
    ours, found = browse_for(server.port)
    check(ours is not None, "service on port %d not found by avahi-browse:\n%s\nlog:\n%s"
          % (server.port, "\n".join(found), server.log()))
    # Avahi escapes spaces and punctuation in names ("vm #2" -> "vm\\032\\0352").
    check(ours[3].startswith(name), "advertised as %r, expected %r" % (ours[3], name))
    check(ours[4] == "_velqor._tcp", "type %r" % ours[4])


def browse_for(port, timeout=20):
    """avahi-browse's resolved entry for our port (its fields), and every line seen."""
    # Resolve continuously and stop at our own entry: services of other servers
    # that vanish meanwhile must not hold the check up.
    browse = subprocess.Popen(["avahi-browse", "-rp", "_velqor._tcp"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    found = []
    ours = None
    try:
        deadline = time.time() + 20
        fd = browse.stdout.fileno()
        pending = ""
        while time.time() < deadline and ours is None:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            pending += chunk.decode("utf-8", "replace")
            *lines, pending = pending.split("\n")
            for line in lines:
                found.append(line)
                fields = line.split(";")
                if fields[0] == "=" and len(fields) > 8 and fields[8] == str(port):
                    ours = fields
    finally:
        browse.kill()
        browse.wait()
    return ours, found


def start_avahi():
    subprocess.run(["avahi-daemon", "--daemonize", "--no-drop-root", "--no-chroot"],
                   capture_output=True, timeout=30)
    end = time.time() + 15
    while time.time() < end and not avahi_running():
        time.sleep(0.1)
    return avahi_running()


def case_dnssd_restart(server):
    """The Avahi daemon restarts during a session: one line for the loss, one for
    the return, and the service is found again."""
    if not avahi_running() or os.geteuid() != 0:
        print("a running avahi-daemon and root are needed to restart it")
        return SKIP
    server.start("--test-pattern")
    ours, found = browse_for(server.port)
    check(ours is not None, "not advertised before the restart:\n" + "\n".join(found))
    dump = subprocess.Popen([server.client, "dump", "--host", "127.0.0.1", "--port",
                             str(server.port), "--psk-file", server.psk_file(),
                             "--seconds", "120"], env=server.env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        end = time.time() + 10
        while time.time() < end and "authenticated=yes" not in server.ctl("status")[1]:
            time.sleep(0.1)
        subprocess.run(["avahi-daemon", "--kill"], capture_output=True, timeout=30)
        server.wait_for_line("DNS-SD daemon ")
        time.sleep(1)  # the daemon stays away for a moment, as in a restart
        check(start_avahi(), "avahi-daemon did not come back")
        server.wait_for_line("DNS-SD daemon reachable again — advertising", timeout=60)
        ours, found = browse_for(server.port, timeout=30)
        check(ours is not None, "not advertised after the restart:\n%s\nlog:\n%s"
              % ("\n".join(found), server.log()))
        losses = [m for m in server.messages() if m.startswith("DNS-SD daemon lost")
                  or m.startswith("DNS-SD daemon not running")]
        check(len(losses) == 1, "loss lines: %r" % losses)
        check("authenticated=yes" in server.ctl("status")[1], "the session did not survive")
    finally:
        if not avahi_running():
            start_avahi()
        dump.kill()
        dump.wait()


def case_help(server):
    # Usage and version print and exit before any file or port exists.
    for option, start in (("--help", "usage: "), ("-h", "usage: "), ("--version", "velqor-server ")):
        r = subprocess.run([server.binary, "--port", str(server.port), option], env=server.env,
                           capture_output=True, text=True, timeout=20)
        check(r.returncode == 0, "%s: exit status %s" % (option, r.returncode))
        check(r.stdout.startswith(start), "%s printed %r" % (option, r.stdout))
        check(r.stderr == "", "%s logged %r" % (option, r.stderr))
        made = [os.path.join(d, f) for d, _, files in os.walk(server.work.dir) for f in files]
        check(not made, "%s made files: %s" % (option, made))


def terminal_qr_to_pgm(text, path, scale=8):
    """Reads the half-block drawing back into modules and writes them as a
    PGM image, `scale` pixels a module."""
    rows = []
    for line in text.splitlines():
        line = re.sub(r"\x1b\[[0-9;]*m", "", line)
        top = [c in "\u2588\u2580" for c in line]
        bottom = [c in "\u2588\u2584" for c in line]
        rows += [top, bottom]
    width = max(len(r) for r in rows)
    pixels = bytearray()
    for row in rows:
        line = bytearray()
        for x in range(width):
            line += bytes([0 if x < len(row) and row[x] else 255]) * scale
        pixels += bytes(line) * scale
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (width * scale, len(rows) * scale))
        f.write(pixels)


def case_qr(server):
    server.start("--test-pattern")
    rc, url, err = server.ctl("pairing-url")
    check(rc == 0, "pairing-url: %r" % err)
    url = url.strip()
    check(url.endswith("&fp=" + log_fingerprint(server)), "pairing URL without fp: %r" % url)
    rc, out, err = server.ctl("qr")
    check(rc == 0, "ctl qr: %s %r" % (rc, err))
    lines = out.splitlines()
    check(lines[-1] == url, "ctl qr does not end with the URL: %r" % lines[-1])
    image = os.path.join(server.work.dir, "qr.pgm")
    terminal_qr_to_pgm("\n".join(lines[:-1]), image)
    r = subprocess.run(["zbarimg", "--raw", "-q", image], capture_output=True, text=True,
                       timeout=30)
    check(r.stdout == url + "\n", "zbarimg read %r (status %s), want %r" % (r.stdout,
                                                                         r.returncode, url))
    # Without a server there is nothing to draw.
    server.stop()
    rc, out, err = server.ctl("qr")
    check(rc == 1 and "no server answers" in err, "ctl qr without a server: %s %r" % (rc, err))


class Relay:
    """A machine in the middle on 127.0.0.1: TLS with a certificate of its own towards the
    client, TLS to the real server, the plain bytes copied both ways (enough to read PAIR_OK).
    Records how many bytes each client connection sent after its handshake."""

    def __init__(self, work, server_port):
        self.server_port = server_port
        key = os.path.join(work.dir, "relay-key.pem")
        cert = os.path.join(work.dir, "relay-cert.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=relay",
                            "-days", "1", "-keyout", key, "-out", cert],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "openssl req for the relay: %s" % r.stderr)
        with open(cert) as f:
            self.fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
        self.towards_client = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.towards_client.load_cert_chain(cert, key)
        self.towards_server = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.towards_server.check_hostname = False
        self.towards_server.verify_mode = ssl.CERT_NONE
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.client_bytes = []  # one entry a connection whose handshake finished
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self._relay, args=(conn,), daemon=True).start()

    def _relay(self, conn):
        index = None
        try:
            conn.settimeout(10)
            client = self.towards_client.wrap_socket(conn, server_side=True)
            index = len(self.client_bytes)
            self.client_bytes.append(0)
            upstream = self.towards_server.wrap_socket(
                socket.create_connection(("127.0.0.1", self.server_port), timeout=10))
            for s in (client, upstream):
                s.settimeout(0.2)
            while True:
                for source, sink in ((client, upstream), (upstream, client)):
                    while True:
                        try:
                            data = source.recv(65536)
                        except (socket.timeout, ssl.SSLWantReadError):
                            break
                        if not data:
                            return
                        if source is client:
                            self.client_bytes[index] += len(data)
                        sink.sendall(data)
        except (OSError, ssl.SSLError):
            return
        finally:
            conn.close()

    def url(self, url):
        """`url` with the relay's address in place of the server's."""
        url = re.sub(r"host=[^&]*", "host=127.0.0.1", url)
        return re.sub(r"port=\d+", "port=%d" % self.port, url)


def run_client(server, *args):
    r = subprocess.run([server.client, *args, "--timeout", "10"], env=server.env,
                       capture_output=True, encoding="utf-8", errors="replace", timeout=60)
    return r.returncode, r.stdout + r.stderr


def case_relay(server):
    server.start("--test-pattern")
    fingerprint = log_fingerprint(server)
    relay = Relay(server.work, server.port)
    check(relay.fingerprint != fingerprint, "the relay has the server's certificate")
    at_relay = ["--host", "127.0.0.1", "--port", str(relay.port)]
    at_server = ["--host", "127.0.0.1", "--port", str(server.port)]

    # The relay works: a key file without a pinned certificate (the server's own) gets through.
    rc, out = run_client(server, "auth", "--psk-file", server.psk_file(), *at_relay)
    check(rc == 0, "auth through the relay without a pin: %s %s" % (rc, out))

    # Key files paired straight with the server, by PIN and by URL, pin its certificate.
    by_pin = os.path.join(server.work.dir, "by-pin")
    rc, out = run_client(server, "pair", "--pin", ctl_pin(server), "--out", by_pin, *at_server)
    check(rc == 0, "pair by PIN: %s" % out)
    rc, url, _ = server.ctl("pairing-url")
    url = url.strip()
    by_url = os.path.join(server.work.dir, "by-url")
    rc, out = run_client(server, "pair", "--url", url, "--out", by_url)
    check(rc == 0, "pair by URL: %s" % out)
    for key_file in (by_pin, by_url):
        with open(key_file) as f:
            check(f.read().strip() == server.psk_hex(), "%s holds another key" % key_file)
        with open(key_file + ".fp") as f:
            check(f.read() == fingerprint + "\n", "%s.fp: not the server's" % key_file)
        rc, out = run_client(server, "auth", "--psk-file", key_file, *at_server)
        check(rc == 0, "auth straight at the server with %s: %s" % (key_file, out))
    rc, out = run_client(server, "auth", "--url", url)
    check(rc == 0, "auth by URL straight at the server: %s" % out)

    # Through the relay: refused with one line, before any protocol byte reaches it.
    before = len(relay.client_bytes)
    for key_file in (by_pin, by_url):
        rc, out = run_client(server, "auth", "--psk-file", key_file, *at_relay)
        want = ("velqor-client: server certificate changed (sha256=%s, paired with %s): pair "
                "again with --pin or --url if the server was reinstalled\n"
                % (relay.fingerprint, fingerprint))
        check(rc == 2 and out == want, "auth through the relay with %s: %s %r" % (key_file, rc, out))
    relayed_url = relay.url(url)
    check(relayed_url != url, "relay URL %r" % relayed_url)
    for command in (["pair", "--url", relayed_url, "--out", by_url + "-relayed"],
                    ["auth", "--url", relayed_url]):
        rc, out = run_client(server, *command)
        check(rc == 2 and "server certificate sha256=%s does not match the pinned %s"
              % (relay.fingerprint, fingerprint) in out and len(out.splitlines()) == 1,
              "%s through the relay: %s %r" % (command[0], rc, out))
    check(not os.path.exists(by_url + "-relayed"), "pairing through the relay stored a key")
    wait_for_handshakes = time.time() + 5
    while time.time() < wait_for_handshakes and len(relay.client_bytes) < before + 4:
        time.sleep(0.05)
    # Four TLS handshakes with the relay, and not one byte after them.
    check(relay.client_bytes[before:] == [0, 0, 0, 0],
          "bytes the client sent the relay after each handshake: %s" % relay.client_bytes[before:])
    server.assert_no_secrets([server.psk_hex()])


CASES = {
    "help": case_help,
    "qr": case_qr,
    "startup": case_startup,
    "pairing": case_pairing,
    "relay": case_relay,
    "pairing-addresses": case_pairing_addresses,
    "regenerate": case_regenerate,
    "port-in-use": case_port_in_use,
    "bad-identity": case_bad_identity,
    "bad-key-in-session": case_bad_key_in_session,
    "port-in-use-in-session": case_port_in_use_in_session,
    "wayland-session": case_wayland_session,
    "signals": case_signals,
    "single-instance": case_single_instance,
    "shutdown-byes": case_shutdown_byes,
    "pending-fair": case_pending_fair,
    "dnssd": case_dnssd,
    "dnssd-restart": case_dnssd_restart,
}


def main(work, case, binary, client):
    server = Server(work, binary, client)
    result = CASES[case](server)
    if server.proc and server.proc.poll() is None:
        rc = server.stop()
        check(rc == 0, "exit status %s after SIGTERM" % rc)
    return result


if __name__ == "__main__":
    sys.exit(run(main, *sys.argv[1:4]))
