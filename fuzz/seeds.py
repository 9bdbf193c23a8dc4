#!/usr/bin/env python3
"""Writes the seed corpus in fuzz/corpus/ (run again after a layout change; libFuzzer
keeps what it finds in its own working folder, not here)."""
import os
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def frame(kind, payload=b"", seq=1, flags=0, magic=b"VQ2\0", version=1, length=None):
    n = len(payload) if length is None else length
    return magic + bytes([version, kind]) + struct.pack(">HII", flags, seq, n) + payload


HELLO, AUTH, PAIR_REQ = 0x01, 0x03, 0x05
REQ_KEYFRAME, QUALITY = 0x12, 0x13
POINTER, KEY, TEXT, CLIP_TEXT, CLIP_IMAGE, FILE, CLIP_REQ = 0x20, 0x21, 0x22, 0x24, 0x25, 0x26, 0x27
COMMAND, PRIVACY, DISPLAY_SELECT, PING, BYE = 0x29, 0x2A, 0x2B, 0x30, 0xFF
hello = frame(HELLO, b"\xc1" * 16 + b"\x22" * 16 + b"\0" * 13)


def session_seeds():
    # [flags][chunk][stream]: bit 0 authenticates first, bit 1 starts real media.
    def seed(name, flags, chunk, *frames):
        write("session_frames", name, bytes([flags, chunk]) + b"".join(frames))

    seed("hello-wrong-auth", 0, 0, hello, frame(AUTH, b"\0" * 32, 2))
    seed("hello-short", 0, 0, frame(HELLO, b"\0" * 44))
    seed("pair-right-pin", 0, 7, frame(PAIR_REQ, b"123456" + b"\x33" * 16))
    seed("pair-wrong-pin", 0, 0, frame(PAIR_REQ, b"000000" + b"\x33" * 16))
    seed("pair-not-ascii", 0, 0, frame(PAIR_REQ, b"12345\xff" + b"\x33" * 16))
    seed("ping-unauthed", 0, 0, frame(PING, b"abcd"))
    seed("bad-magic", 0, 0, frame(PING, magic=b"VQ3\0"))
    seed("bad-version", 0, 0, frame(PING, version=2))
    seed("unknown-type", 0, 0, frame(0x42))
    seed("oversized", 0, 0, frame(HELLO, length=0x200001))
    seed("truncated", 0, 3, hello[:20])
    authed = [
        frame(PING, b"ping", 3),
        frame(REQ_KEYFRAME, b"", 4),
        frame(QUALITY, b"\x01", 5),
        frame(QUALITY, b"\x09", 6),
        frame(DISPLAY_SELECT, b"\x01", 7),
        frame(POINTER, struct.pack(">BHH", 1, 10, 20), 8),
        frame(KEY, b"\x00\x26\x01", 9),
        frame(TEXT, "héllo".encode(), 10),
        frame(CLIP_TEXT, b"clip", 11),
        frame(CLIP_IMAGE, b"\x89PNG\r\n\x1a\n", 12),
        frame(FILE, b"\x00\x05a.txt" + b"data", 13),
        frame(CLIP_REQ, b"", 14),
        frame(COMMAND, b"\x01", 15),
        frame(PRIVACY, b"\x01", 16),
        frame(AUTH, b"\0" * 32, 17),
        frame(PAIR_REQ, b"123456" + b"\x33" * 16, 18),
    ]
    seed("authed-every-type", 1, 0, *authed)
    seed("authed-byte-by-byte", 1, 1, *authed[:6])
    seed("authed-bye", 1, 0, frame(QUALITY, b"\x00", 3), frame(BYE, b"\x01", 4))
    seed("authed-clipboard-limit", 1, 0, frame(CLIP_TEXT, length=0x100001))
    # A long stream in reads of 255 bytes: inputs this long reach the frame cutter's
    # buffer handling across many reads and the handlers' larger payloads.
    long_stream = [frame(PING, bytes(range(256)) * 8, 3 + i) for i in range(4)]
    long_stream += [frame(POINTER, struct.pack(">BHH", i % 3, i, 2 * i), 7 + i) for i in range(64)]
    long_stream += [frame(TEXT, ("가나다" * 40).encode(), 71), frame(CLIP_TEXT, b"x" * 4000, 72)]
    seed("authed-long-stream", 1, 255, *long_stream)
    seed("media-controls", 3, 0, frame(QUALITY, b"\x02", 3), frame(DISPLAY_SELECT, b"\x05", 4),
         frame(REQ_KEYFRAME, b"", 5), frame(PING, b"", 6))


def psk_seeds():
    key = bytes(range(32))
    write("psk_file", "hex-newline", key.hex() + "\n")
    write("psk_file", "hex-upper-spaces", "  " + key.hex().upper() + "\r\n\t")
    write("psk_file", "hex-unicode-space", "\u00a0" + key.hex() + "\u2028")
    write("psk_file", "raw-32", key)
    write("psk_file", "raw-31", key[:31])
    write("psk_file", "hex-63", key.hex()[:63])
    write("psk_file", "not-utf8", b"\xc0\xaf" + key.hex().encode())
    write("psk_file", "empty", b"")


def url_seeds():
    key = "ab" * 32
    write("pairing_url", "plain", f"velqor://pair?host=192.168.1.20&port=5901&psk={key}")
    write("pairing_url", "mac", f"velqor://pair?host=10.0.0.2&port=1&psk={key}&mac=aa:bb:cc:dd:ee:ff")
    write("pairing_url", "encoded", f"VELQOR://pair?host=fe80%3A%3A1&port=65535&psk={key}&x=%41#frag")
    write("pairing_url", "twice", f"velqor://pair?host=a&host=b&port=5901&psk={key}")
    write("pairing_url", "bad-escape", f"velqor://pair?host=a%4&port=5901&psk={key}")
    write("pairing_url", "port-zero", f"velqor://pair?host=a&port=0&psk={key}")


def tls_seeds():
    # Even first byte: the PEM certificate; odd: PKCS#12 under "vq2-fuzz".
    with tempfile.TemporaryDirectory() as tmp:
        key, cert, p12 = (os.path.join(tmp, n) for n in ("key.pem", "cert.pem", "id.p12"))
        subprocess.run(["openssl", "req", "-x509", "-nodes", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout", key, "-out", cert,
                        "-days", "3650", "-subj", "/CN=VelqorServer"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                        "-passout", "pass:vq2-fuzz", "-name", "VelqorServer"],
                       check=True, capture_output=True)
        pem = open(cert, "rb").read()
        write("tls_identity", "pem-cert", b"\x00" + pem)
        write("tls_identity", "pem-crlf", b"\x00" + pem.replace(b"\n", b"\r\n"))
        write("tls_identity", "pem-truncated", b"\x00" + pem[: len(pem) // 2])
        write("tls_identity", "p12", b"\x01" + open(p12, "rb").read())
        subprocess.run(["openssl", "pkcs12", "-export", "-nokeys", "-in", cert, "-out", p12,
                        "-passout", "pass:vq2-fuzz"], check=True, capture_output=True)
        write("tls_identity", "p12-no-key", b"\x01" + open(p12, "rb").read())


def image_seeds():
    def png(width, height):
        ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
        chunk = b"IHDR" + ihdr
        return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", len(ihdr)) + chunk
                + struct.pack(">I", zlib.crc32(chunk)))
    write("image_header", "png", png(640, 480))
    write("image_header", "png-bomb", png(16000, 16000))
    write("image_header", "jpeg", b"\xff\xd8\xff\xe0\x00\x04JF\xff\xc0\x00\x0b\x08"
          + struct.pack(">HH", 480, 640) + b"\x01\x01\x11\x00")
    write("image_header", "gif", b"GIF89a" + struct.pack("<HH", 64, 32) + b"\x00\x00\x00")
    write("image_header", "bmp", b"BM" + bytes(12) + struct.pack("<Iii", 40, 64, -32) + bytes(28))
    write("image_header", "tiff-le", b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 2)
          + struct.pack("<HHII", 256, 3, 1, 100) + struct.pack("<HHII", 257, 4, 1, 200))
    write("image_header", "tiff-be", b"MM\x00*" + struct.pack(">I", 8) + struct.pack(">H", 2)
          + struct.pack(">HHIHH", 256, 3, 1, 100, 0) + struct.pack(">HHII", 257, 4, 1, 200))
    write("image_header", "webp-vp8x", b"RIFF" + bytes(4) + b"WEBPVP8X" + bytes(8)
          + (639).to_bytes(3, "little") + (479).to_bytes(3, "little"))


if __name__ == "__main__":
    session_seeds()
    psk_seeds()
    url_seeds()
    image_seeds()
    tls_seeds()
