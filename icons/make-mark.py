#!/usr/bin/env python3
"""Draws the Calvion brand mark: a bold open "C" ring around a diamond tile.

The page uses only the alpha channel (as a CSS mask), so the colour channels
are one flat ink colour. The shape stays bold enough to survive a 32 x 32
downscale. Run once and commit the PNG; the build never runs this.

    python3 icons/make-mark.py dist/renderer/calvion-mark.png
"""
import math
import struct
import sys
import zlib

SIZE = 512
SAMPLES = 4  # per axis, for anti-aliased edges
INK = (13, 38, 30)
OPACITY = 0.96  # "almost opaque"

CX = CY = SIZE / 2
OUTER = 232.0
INNER = 128.0
OPENING = math.radians(40)  # half-angle of the gap on the right
CAP_RADIUS = (OUTER - INNER) / 2
CAP_CENTRE = (OUTER + INNER) / 2
DIAMOND = 58.0  # half-diagonal of the centre tile


def inside(x, y):
    dx, dy = x - CX, y - CY
    # Centre tile.
    if abs(dx) + abs(dy) <= DIAMOND:
        return True
    r = math.hypot(dx, dy)
    if INNER <= r <= OUTER and abs(math.atan2(dy, dx)) >= OPENING:
        return True
    # Round caps at both ends of the ring.
    for sign in (1, -1):
        ex = CX + CAP_CENTRE * math.cos(OPENING)
        ey = CY + sign * CAP_CENTRE * math.sin(OPENING)
        if (x - ex) ** 2 + (y - ey) ** 2 <= CAP_RADIUS ** 2:
            return True
    return False


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(path):
    step = 1.0 / SAMPLES
    offsets = [(i + 0.5) * step for i in range(SAMPLES)]
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)  # filter: none
        for px in range(SIZE):
            hits = sum(inside(px + ox, py + oy) for oy in offsets for ox in offsets)
            alpha = round(255 * OPACITY * hits / (SAMPLES * SAMPLES))
            if alpha:
                rows.extend((*INK, alpha))
            else:
                rows.extend((0, 0, 0, 0))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "calvion-mark.png")
