#!/usr/bin/env python3
"""Draws the application's icon (a blue rounded square with a white "V") as RGBA PNG files.

Run once; its outputs in icons/ are committed. Usage: draw_icon.py OUTPUT_DIR
"""
import math
import struct
import sys
import zlib


def png(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def sample(x, y):
    """Colour at (x, y) in a 256-unit square, as (r, g, b, a) floats."""
    # Rounded square from 8 to 248 with radius 56.
    cx = min(max(x, 64), 192)
    cy = min(max(y, 64), 192)
    if math.hypot(x - cx, y - cy) > 56 + 0.0 or not (8 <= x <= 248 and 8 <= y <= 248):
        return (0, 0, 0, 0)
    t = (x + y) / 512
    r, g, b = 47 + (27 - 47) * t, 111 + (63 - 111) * t, 237 + (153 - 237) * t
    d = min(segment_distance(x, y, 64, 70, 128, 196), segment_distance(x, y, 128, 196, 192, 70))
    if d <= 15:
        return (255, 255, 255, 255)
    return (r, g, b, 255)


def render(size, ss=4):
    out = []
    for j in range(size):
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(ss):
                for si in range(ss):
                    x = (i + (si + 0.5) / ss) * 256 / size
                    y = (j + (sj + 0.5) / ss) * 256 / size
                    r, g, b, a = sample(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if alpha == 0:
                out += [0, 0, 0, 0]
            else:
                out += [round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha)]
    return out


if __name__ == "__main__":
    target = sys.argv[1]
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("16.png", 16), ("24.png", 24),
                       ("48.png", 48), ("64.png", 64)):
        with open(f"{target}/{name}", "wb") as f:
            f.write(png(size, size, render(size)))
