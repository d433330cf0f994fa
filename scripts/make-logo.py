#!/usr/bin/env python3
"""Draws the Marendo logo and writes assets/logo_48.png, assets/logo.png (256 px
high) and assets/logo.ico. Standard library only: the shapes are measured with
distance functions and anti-aliased by supersampling.

The design: a rounded blue badge with a lighter top, a thin light ring inside
its edge, and a white "M" whose middle strokes meet low like an open door."""

import math
import os
import struct
import sys
import zlib

TOP = (0x2f, 0x78, 0xc4)     # badge colour at the top
BOTTOM = (0x1a, 0x4f, 0x8a)  # badge colour at the bottom: the brand blue
RING = (0x8f, 0xc0, 0xf0)
WHITE = (0xff, 0xff, 0xff)


def rounded_square_distance(x, y, half, radius):
    """Signed distance from (x, y) to a square of half-width `half` centred at 0,
    corners rounded with `radius`; negative inside."""
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


# The "M" in unit coordinates (-1..1), as a polyline.
M_POINTS = [(-0.50, 0.52), (-0.50, -0.50), (0.0, 0.20), (0.50, -0.50), (0.50, 0.52)]
M_HALF_WIDTH = 0.11
M_SEGMENTS = list(zip(M_POINTS, M_POINTS[1:]))


def sample(u, v):
    """Colour (r, g, b, a) of the point (u, v) in unit coordinates, y down."""
    badge = rounded_square_distance(u, v, 0.94, 0.30)
    if badge > 0.0:
        return (0, 0, 0, 0)
    shade = (v + 1.0) / 2.0
    colour = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * shade for i in range(3))
    if -0.09 < badge < -0.06:
        colour = tuple(colour[i] * 0.55 + RING[i] * 0.45 for i in range(3))
    stroke = min(segment_distance(u, v, a[0], a[1], b[0], b[1]) for a, b in M_SEGMENTS)
    if stroke < M_HALF_WIDTH:
        colour = WHITE
    return (colour[0], colour[1], colour[2], 255)


def render(size, supersample=4):
    """RGBA rows of a size x size image."""
    rows = []
    step = 2.0 / (size * supersample)
    for y in range(size):
        row = bytearray()
        for x in range(size):
            r = g = b = a = 0.0
            for sy in range(supersample):
                v = -1.0 + (y * supersample + sy + 0.5) * step
                for sx in range(supersample):
                    u = -1.0 + (x * supersample + sx + 0.5) * step
                    cr, cg, cb, ca = sample(u, v)
                    # Premultiplied, so edge pixels do not darken.
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            if a == 0:
                row += b"\0\0\0\0"
            else:
                n = supersample * supersample
                row += bytes((round(r / a), round(g / a), round(b / a), round(a / n)))
        rows.append(bytes(row))
    return rows


def png_bytes(rows):
    height = len(rows)
    width = len(rows[0]) // 4

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib_bytes(rows):
    """An icon entry as a 32-bit bitmap: header with doubled height, BGRA rows
    bottom-up, then the 1-bit AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for x in range(size):
            r, g, b, a = row[4 * x:4 * x + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: list of (size, rows). 256 px goes in as PNG, smaller ones as bitmaps."""
    entries = []
    payloads = []
    offset = 6 + 16 * len(images)
    for size, rows in images:
        data = png_bytes(rows) if size >= 256 else dib_bytes(rows)
        dimension = 0 if size >= 256 else size
        entries.append(struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(data), offset))
        payloads.append(data)
        offset += len(data)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(payloads)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "assets")
    os.makedirs(out, exist_ok=True)
    rendered = {size: render(size) for size in (16, 24, 32, 48, 64, 256)}
    with open(os.path.join(out, "logo_48.png"), "wb") as f:
        f.write(png_bytes(rendered[48]))
    with open(os.path.join(out, "logo.png"), "wb") as f:
        f.write(png_bytes(rendered[256]))
    with open(os.path.join(out, "logo.ico"), "wb") as f:
        f.write(ico_bytes([(size, rendered[size]) for size in (16, 24, 32, 48, 64, 256)]))


if __name__ == "__main__":
    main()
