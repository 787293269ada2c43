#!/usr/bin/env python3
"""Draws the application icon and writes every file the bundle names.

Run from the repository root: python3 icons/make_icons.py. The output is committed;
the build only reads it. icon.ico holds 32, 16, 24, 48, 64 and 256 pixel images in
that order (BMP for the small ones, PNG for 256); the first one is the window icon.
"""
import struct
import zlib
from pathlib import Path

GREEN = (0x2F, 0x7D, 0x5B)
LEAF = (0xF7, 0xFA, 0xF8)


def pixel(x, y, n):
    """RGBA of pixel (x, y) of an n by n icon: a rounded green tile with a pale V."""
    u = (x + 0.5) / n
    v = (y + 0.5) / n
    r = 0.18
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    # The V: two strokes meeting at the bottom centre.
    if 0.22 <= v <= 0.78:
        t = (v - 0.22) / 0.56
        left = 0.22 + t * 0.28
        right = 0.78 - t * 0.28
        w = 0.09
        if abs(u - left) < w or abs(u - right) < w:
            return LEAF + (0xFF,)
    return GREEN + (0xFF,)


def rgba(n):
    return [[pixel(x, y, n) for x in range(n)] for y in range(n)]


def png(n):
    rows = rgba(n)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    ihdr = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib(n):
    rows = rgba(n)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
    stride = ((n + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + xor + bytes(mask)


def ico(sizes):
    images = [png(n) if n >= 256 else dib(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def icns():
    entries = [(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256)]
    body = b"".join(tag + struct.pack(">I", 8 + len(d)) + d for tag, d in ((t, png(n)) for t, n in entries))
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out = Path(__file__).resolve().parent
    (out / "32x32.png").write_bytes(png(32))
    (out / "128x128.png").write_bytes(png(128))
    (out / "128x128@2x.png").write_bytes(png(256))
    (out / "icon.icns").write_bytes(icns())
    (out / "icon.ico").write_bytes(ico([32, 16, 24, 48, 64, 256]))


if __name__ == "__main__":
    main()
