#!/usr/bin/env python3
"""Draws the two tray icons (idle and recording) as 32 x 32 RGBA PNGs.

Standard library only. Run from anywhere; the PNGs are written beside this
script and committed, so the build never needs Python:

    python3 resources/icons/make_tray_icons.py
"""

import math
import struct
import zlib
from pathlib import Path

SIZE = 32

IDLE_COLOUR = (28, 34, 51, 230)  # dark slate; the host may recolour it
RECORDING_COLOUR = (61, 86, 72, 255)  # dark green
DOT_COLOUR = (215, 70, 60, 255)  # red


def _segment_distance(px, py, ax, ay, bx, by):
    """Distance from (px, py) to the segment (ax, ay)-(bx, by)."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def is_microphone(px, py):
    """True when the point lies on the microphone glyph.

    Coordinates are pixel centres; the glyph is symmetric about x = 16 and
    hard-edged, so every covered pixel carries exactly the glyph colour.
    """
    # Capsule: a stadium 8 px wide from y = 3 to y = 19.
    if _segment_distance(px, py, 16, 7, 16, 15) <= 4:
        return True
    # Holder: the lower half of a 2 px ring around the capsule, with short
    # upright arms so it reads as a cradle rather than a bowl.
    ring = math.hypot(px - 16, py - 14)
    if py >= 14 and 7 <= ring <= 9:
        return True
    if 11 <= py < 14 and (7 <= px <= 9 or 23 <= px <= 25):
        return True
    # Stem and base.
    if 15 <= px <= 17 and 23 <= py <= 27:
        return True
    if 10 <= px <= 22 and 27 <= py <= 29:
        return True
    return False


def is_dot(px, py):
    """The recording dot in the top right corner, clear of the glyph."""
    return math.hypot(px - 27, py - 5) <= 4


def render(glyph_colour, with_dot):
    pixels = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            cx, cy = x + 0.5, y + 0.5
            if with_dot and is_dot(cx, cy):
                row.append(DOT_COLOUR)
            elif is_microphone(cx, cy):
                row.append(glyph_colour)
            else:
                row.append((0, 0, 0, 0))
        pixels.append(row)
    return pixels


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def _filtered_row(filter_type, row, previous):
    """One scanline under PNG filter 0 (none), 1 (sub) or 2 (up)."""
    out = bytearray([filter_type])
    for i, value in enumerate(row):
        if filter_type == 1:
            value -= row[i - 4] if i >= 4 else 0
        elif filter_type == 2:
            value -= previous[i]
        out.append(value & 0xFF)
    return out


def encode_png(pixels):
    """8-bit RGBA, non-interlaced, smallest of three filters per row."""
    height, width = len(pixels), len(pixels[0])
    raw = bytearray()
    previous = bytes(width * 4)
    for row_pixels in pixels:
        row = bytes(channel for pixel in row_pixels for channel in pixel)
        candidates = [_filtered_row(f, row, previous) for f in (0, 1, 2)]
        raw += min(candidates, key=lambda c: sum(b if b < 128 else 256 - b for b in c[1:]))
        previous = row
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) +
            _chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + _chunk(b"IEND", b""))


def main():
    here = Path(__file__).resolve().parent
    outputs = {
        "tray-idle.png": render(IDLE_COLOUR, with_dot=False),
        "tray-recording.png": render(RECORDING_COLOUR, with_dot=True),
    }
    for name, pixels in outputs.items():
        data = encode_png(pixels)
        (here / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
