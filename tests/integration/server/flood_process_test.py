#!/usr/bin/env python3
"""Floods against the real velqor-server: a peer that asks for answers and never
reads them. Usage: flood_process_test.py CASE SERVER CLIENT

hello: HELLO frames without the key, WELCOMEs never read, reconnecting for 10 s.
ping:  PINGs with 1 MiB payloads after authenticating, PONGs never read, likewise.
Each flood ends its connection with a BYE (protocol error) once the answers it left
unread pass the connection's budget; the server's RSS stays within a few MB of its
level before the flood, and a normal client keeps its frame rate."""

import hashlib
import hmac
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from vqtest import RssSampler, Server, check, run  # noqa: E402

HELLO, WELCOME, AUTH, AUTH_OK, PING, BYE = 0x01, 0x02, 0x03, 0x04, 0x30, 0xff
FPS = 15
FLOOD_SECONDS = 10
# Growth of the server's RSS over its level before the flood. Without the key a
# connection may leave 64 KiB of answers unread; with it 4 MiB, plus the PONG being
# written, the PING being read (1 MiB each) and the TLS buffers, and each flooding
# session's encoder replacing the viewer's: measured +12 to +21 MB, as the allocator's
# per-thread arenas keep what each connection freed. An unbounded queue grew by
# hundreds of MB in the same time.
RSS_BOUND_KB = {"hello": 6 * 1024, "ping": 32 * 1024}


def frame(kind, payload, seq=1):
    return (b"VQ2\0" + bytes([1, kind]) + b"\0\0" + seq.to_bytes(4, "big")
            + len(payload).to_bytes(4, "big") + payload)


def hello_payload():
    return bytes(16) + os.urandom(16) + bytes(13)


class Stalled(Exception):
    """The server took no bytes for a while: it stopped reading."""


class TlsPeer:
    """TLS over memory BIOs, so a write the server stops taking never leaves the TLS
    state half-written: what the server sent back can still be read after it."""

    def __init__(self, port):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing)
        self.unsent, self.plain = b"", b""
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush(10)
                check(self.fill(10), "the server closed the connection in the handshake")
        self.flush(10)

    def flush(self, timeout):
        self.unsent += self.outgoing.read()
        self.sock.settimeout(timeout)
        while self.unsent:
            try:
                sent = self.sock.send(self.unsent)
            except socket.timeout:
                raise Stalled()
            self.unsent = self.unsent[sent:]

    def fill(self, timeout):
        """Feeds what the socket has into the TLS state; False at its end."""
        self.sock.settimeout(timeout)
        data = self.sock.recv(1 << 20)
        if not data:
            self.incoming.write_eof()
            return False
        self.incoming.write(data)
        return True

    def send(self, data, timeout=10):
        self.tls.write(data)
        self.flush(timeout)

    def recv_exactly(self, n):
        while len(self.plain) < n:
            try:
                self.plain += self.tls.read(1 << 20)
            except ssl.SSLWantReadError:
                check(self.fill(10), "the server closed the connection")
        data, self.plain = self.plain[:n], self.plain[n:]
        return data

    def read_frame(self):
        header = self.recv_exactly(16)
        check(header[:4] == b"VQ2\0", "bad frame header")
        return header[5], self.recv_exactly(int.from_bytes(header[12:16], "big"))

    def read_for(self, seconds):
        """Frames the server sends for up to `seconds`, until a BYE or the end of the
        connection: (the last frame's type and payload, or None; whether it ended)."""
        last, end = None, time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                while len(self.plain) >= 16:
                    length = int.from_bytes(self.plain[12:16], "big")
                    if len(self.plain) < 16 + length:
                        break
                    last = (self.plain[5], self.plain[16:16 + min(length, 8)])
                    self.plain = self.plain[16 + length:]
                    if last[0] == BYE:
                        return last, True
                try:
                    self.plain += self.tls.read(1 << 20)
                except ssl.SSLWantReadError:
                    if not self.fill(max(0.01, end - time.monotonic())):
                        return last, True
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError, ConnectionError):
            return last, True
        except socket.timeout:
            pass
        return last, False

    def close(self):
        self.sock.close()


def authenticate(peer, psk):
    client_nonce = os.urandom(16)
    peer.send(frame(HELLO, bytes(16) + client_nonce + bytes(13)))
    kind, welcome = peer.read_frame()
    check(kind == WELCOME, "no WELCOME (type %#x)" % kind)
    proof = hmac.new(psk, b"vq2-auth" + client_nonce + welcome[:16], hashlib.sha256).digest()
    peer.send(frame(AUTH, proof, 2))
    kind, _ = peer.read_frame()
    check(kind == AUTH_OK, "no AUTH_OK (type %#x)" % kind)


class Flood(threading.Thread):
    """Connects, floods until the server stops taking bytes, reconnects. The first
    connection reads what the server sent whenever it stops taking bytes, and keeps
    the last frame once the server ends it."""

    def __init__(self, server, chunk, authed, until):
        super().__init__(daemon=True)
        self.server, self.chunk, self.authed, self.until = server, chunk, authed, until
        self.connections, self.sent_bytes, self.first_end, self.error = 0, 0, None, None

    def flood_once(self):
        peer = TlsPeer(self.server.port)
        try:
            if self.authed:
                authenticate(peer, bytes.fromhex(self.server.psk_hex()))
            ended = False
            while not ended and time.monotonic() < self.until:
                try:
                    while time.monotonic() < self.until:
                        peer.send(self.chunk, timeout=0.3)
                        self.sent_bytes += len(self.chunk)
                except (Stalled, ConnectionError):
                    pass  # the server stopped reading: it is closing this connection
                if self.connections > 0:
                    break  # only the first connection reads how it ended
                # Read what the server sent; an ordinary pause goes back to flooding.
                last, ended = peer.read_for(1.0)
                if ended:
                    self.first_end = last
        finally:
            peer.close()
        self.connections += 1

    def run(self):
        try:
            while time.monotonic() < self.until:
                self.flood_once()
        except Exception as error:  # reported by the test's thread
            self.error = error


def arrivals_of(path):
    """The arrival times (CLOCK_MONOTONIC, as time.monotonic) of a viewer's VIDEO frames."""
    return [int(line.split()[1].split("=")[1]) / 1e6 for line in open(path)
            if line.startswith("video arrival_us=")]


def start_viewer(work, server, seconds, name):
    err = work.path(name + ".err")
    proc = work.spawn(server.client_command("stream", "--seconds", str(seconds), "--video",
                                            work.path(name + ".h264"), "--frame-times"),
                      stdout=open(work.path(name + ".txt"), "w"), stderr=open(err, "w"))
    return proc, work.path(name + ".txt"), err


def check_rate(arrivals, start, end, what):
    rate = len([t for t in arrivals if start <= t <= end]) / (end - start)
    print("viewer: %.1f fps %s (server at %d fps)" % (rate, what, FPS))
    floor = 0.3 if os.environ.get("VELQOR_SANITIZER") else 0.7
    check(rate >= FPS * floor, "the viewer got %.1f fps %s" % (rate, what))


def flood_case(work, server_bin, client_bin, authed):
    server = Server(work, server_bin, client_bin).start(
        "--test-pattern", "--width", "640", "--height", "360", "--fps", str(FPS))
    # The RSS before the flood is read while a viewer streams, so an authenticated
    # flood's own media session is not counted as growth. One authenticated session
    # at a time: a flood with the key takes that viewer's place, so a second viewer
    # checks the frame rate after it; a flood without the key runs beside the viewer.
    viewer = start_viewer(work, server, FLOOD_SECONDS + 4, "during")
    server.wait_for_line("auth OK")
    time.sleep(2)  # the stream's own level first
    sampler = RssSampler(server.proc.pid)
    sampler.start()
    time.sleep(1)
    started = time.monotonic()
    if authed:
        chunk = frame(PING, os.urandom(1 << 20))
    else:
        chunk = b"".join(frame(HELLO, hello_payload(), i + 1) for i in range(1000))
    flood = Flood(server, chunk, authed, started + FLOOD_SECONDS)
    flood.start()
    flood.join(FLOOD_SECONDS + 30)
    ended = time.monotonic()
    time.sleep(1)
    sampler.stop()
    check(not flood.is_alive(), "the flood never ended")
    check(flood.error is None, "flood: %r" % flood.error)

    print("flood: %d connections, %.1f MB sent" % (flood.connections, flood.sent_bytes / 1e6))
    check(flood.first_end is not None, "the first flood connection read no whole frame")
    kind, payload = flood.first_end
    check(kind == BYE, "the first flood connection ended with type %#x, not a BYE" % kind)
    check(payload == b"\x03", "BYE reason %r, not protocol error" % payload[:8])
    check("peer not reading: " in server.log(), "no line for the unread answers")

    base = max(kb for t, kb in sampler.samples if t < started)
    peak = max(kb for t, kb in sampler.samples)
    bound = RSS_BOUND_KB["ping" if authed else "hello"]
    print("server RSS before the flood %d kB, peak %d kB, growth %d kB (bound %d kB)"
          % (base, peak, peak - base, bound))
    if os.environ.get("VELQOR_SANITIZER"):
        print("sanitizer build (%s): RSS bound not applied" % os.environ["VELQOR_SANITIZER"])
    else:
        check(peak - base <= bound, "server RSS grew by %d kB" % (peak - base))

    if authed:
        viewer[0].wait(timeout=30)  # ended by the flood's session
        viewer = start_viewer(work, server, 4, "after")
        started, ended = time.monotonic() + 1.5, time.monotonic() + 3.5
        what = "after the flood"
    else:
        what = "during the flood"
    proc, times, err = viewer
    check(proc.wait(timeout=30) == 0, "the viewer failed:\n" + open(err).read())
    check_rate(arrivals_of(times), started, ended, what)


def case_hello(work, server_bin, client_bin):
    return flood_case(work, server_bin, client_bin, authed=False)


def case_ping(work, server_bin, client_bin):
    return flood_case(work, server_bin, client_bin, authed=True)


CASES = {"hello": case_hello, "ping": case_ping}


def main(work, case, server_bin, client_bin):
    return CASES[case](work, server_bin, client_bin)


if __name__ == "__main__":
    sys.exit(run(main, *sys.argv[1:4]))
