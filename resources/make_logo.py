#!/usr/bin/env python3
"""Draws resources/logo.png: the Bridge's 192 x 192 RGBA mark.

A neon ring fading from violet to teal around an "M" drawn as a bridge of two arches over a
deck line, with a few stars, on a transparent ground so the editor's glow shows through.
Pure Python (zlib and struct only), 4 x 4 supersampling for smooth edges.

    python3 resources/make_logo.py resources/logo.png
"""

import math
import struct
import sys
import zlib

SIZE = 192
SUB = 4

TEAL = (0x3D, 0xFF, 0xD0)
VIOLET = (0xB7, 0x7C, 0xFF)
WHITE = (0xEA, 0xFF, 0xF8)
GOLD = (0xFF, 0xCF, 0x6B)

CENTRE = (96.0, 96.0)
RING_RADIUS = 82.0

# The "M": a bridge of two arches whose middle pier dips to the deck.
M_POINTS = [(50.0, 130.0), (71.0, 62.0), (96.0, 110.0), (121.0, 62.0), (142.0, 130.0)]
DECK = [(38.0, 138.0), (154.0, 138.0)]
STARS = [(58.0, 44.0, 2.2), (140.0, 40.0, 1.6), (150.0, 92.0, 1.3), (40.0, 88.0, 1.4), (104.0, 34.0, 1.2)]


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx - px, ay + t * dy - py
    return math.hypot(qx, qy)


def polyline_distance(px, py, points):
    return min(segment_distance(px, py, points[i], points[i + 1]) for i in range(len(points) - 1))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def over(dst, colour, alpha):
    """Source-over of a straight-alpha colour onto a premultiplied (r, g, b, a) sample."""
    r, g, b, a = dst
    return (colour[0] * alpha + r * (1 - alpha),
            colour[1] * alpha + g * (1 - alpha),
            colour[2] * alpha + b * (1 - alpha),
            alpha + a * (1 - alpha))


def coverage(distance, half_width):
    return max(0.0, min(1.0, half_width - distance + 0.5))


def glow(distance, half_width, reach):
    outside = max(0.0, distance - half_width)
    return math.exp(-(outside / reach) ** 2)


def sample(px, py):
    pixel = (0.0, 0.0, 0.0, 0.0)
    cx, cy = CENTRE
    radial = math.hypot(px - cx, py - cy)

    # Soft violet disc inside the ring, strongest in the middle.
    if radial < RING_RADIUS:
        pixel = over(pixel, VIOLET, 0.10 * (1.0 - radial / RING_RADIUS) ** 1.5)

    # The ring: violet at the top turning teal towards the bottom.
    ring_distance = abs(radial - RING_RADIUS)
    ring_colour = mix(VIOLET, TEAL, max(0.0, min(1.0, (py - 20.0) / 150.0)))
    pixel = over(pixel, ring_colour, 0.45 * glow(ring_distance, 3.0, 6.0))
    pixel = over(pixel, ring_colour, coverage(ring_distance, 3.0))

    # Deck line under the arches.
    deck_distance = polyline_distance(px, py, DECK)
    pixel = over(pixel, VIOLET, 0.35 * glow(deck_distance, 2.0, 5.0))
    pixel = over(pixel, VIOLET, coverage(deck_distance, 2.0))

    # The arches: a wide teal glow, the teal stroke and a bright core.
    m_distance = polyline_distance(px, py, M_POINTS)
    pixel = over(pixel, TEAL, 0.55 * glow(m_distance, 6.5, 9.0))
    pixel = over(pixel, TEAL, coverage(m_distance, 6.5))
    pixel = over(pixel, WHITE, 0.85 * coverage(m_distance, 2.2))

    # Stars.
    for sx, sy, r in STARS:
        d = math.hypot(px - sx, py - sy)
        pixel = over(pixel, GOLD if r > 2.0 else WHITE, 0.5 * glow(d, r, 3.0))
        pixel = over(pixel, WHITE, coverage(d, r))

    return pixel


def render():
    rows = []
    step = 1.0 / SUB
    for y in range(SIZE):
        row = bytearray([0])  # PNG filter type 0 for the row
        for x in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUB):
                for sx in range(SUB):
                    s = sample(x + (sx + 0.5) * step, y + (sy + 0.5) * step)
                    for i in range(4):
                        acc[i] += s[i]
            n = SUB * SUB
            alpha = acc[3] / n
            if alpha <= 0.0:
                row += bytes(4)
                continue
            # Un-premultiply for PNG's straight alpha.
            rgb = [min(255, round(acc[i] / n / alpha)) for i in range(3)]
            row += bytes(rgb + [min(255, round(alpha * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def write_png(path, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    write_png(sys.argv[1] if len(sys.argv) > 1 else "logo.png", render())
