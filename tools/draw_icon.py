#!/usr/bin/env python3
"""Draws the application icon: a broom with a few sparkles on a green tile with
rounded corners. Writes a square RGBA PNG; usage: draw_icon.py OUT.png [SIZE]."""

import math
import struct
import sys
import zlib


def lerp(a, b, t):
    return a + (b - a) * t


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_rounded_square(x, y, r):
    qx, qy = abs(x - 0.5) - (0.5 - r), abs(y - 0.5) - (0.5 - r)
    return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) <= r


def in_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i, (xi, yi) in enumerate(pts):
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def in_sparkle(x, y, cx, cy, r):
    dx, dy = abs(x - cx), abs(y - cy)
    return (dx / r) ** 0.5 + (dy / r) ** 0.5 <= 1.0




def bristles():
    """A fan that widens away from the binding, with a ragged lower edge."""
    top_a, top_b = (0.32, 0.56), (0.44, 0.68)
    low_a, low_b = (0.33, 0.90), (0.10, 0.67)
    pts = [top_a, top_b, low_a]
    teeth = 7
    for k in range(1, teeth * 2):
        t = k / (teeth * 2)
        x, y = lerp(low_a[0], low_b[0], t), lerp(low_a[1], low_b[1], t)
        if k % 2:  # notch towards the binding
            x, y = x + 0.025, y - 0.025
        pts.append((x, y))
    pts.append(low_b)
    return pts


BRISTLES = bristles()


def color_at(x, y):
    """Colour (r, g, b, a) of the point (x, y) in the unit square, or None."""
    if not in_rounded_square(x, y, 0.22):
        return None
    # tile: a diagonal gradient from the safe green to the deep brand green
    t = (x + y) / 2
    tile = (lerp(0x34, 0x12, t), lerp(0xC9, 0x3C, t), lerp(0x8F, 0x37, t), 255)
    if in_sparkle(x, y, 0.70, 0.30, 0.11) or in_sparkle(x, y, 0.82, 0.52, 0.06) or in_sparkle(x, y, 0.56, 0.16, 0.045):
        return (255, 255, 255, 255)
    if seg_dist(x, y, 0.78, 0.22, 0.38, 0.62) <= 0.032:
        return (0x9A, 0x63, 0x3B, 255)  # the handle
    if seg_dist(x, y, 0.32, 0.56, 0.44, 0.68) <= 0.03:
        return (0x7A, 0x4B, 0x2A, 255)  # the binding
    if in_polygon(x, y, BRISTLES):
        stripe = 0.5 + 0.5 * math.sin((x * 0.72 - y * 0.69) * 140)
        return (lerp(0xF6, 0xE2, stripe), lerp(0xE6, 0xC9, stripe), lerp(0xB0, 0x8A, stripe), 255)
    return tile


def render(size, samples=3):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    c = color_at((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c:
                        a = c[3] / 255
                        acc[0] += c[0] * a
                        acc[1] += c[1] * a
                        acc[2] += c[2] * a
                        acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                row += bytes(int(round(acc[k] / acc[3])) for k in range(3)) + bytes([int(round(alpha * 255))])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    with open(out, "wb") as f:
        f.write(png(size, render(size)))
