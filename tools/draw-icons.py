#!/usr/bin/env python3
"""Draws the application icons (icons/128x128.png and icons/128x128@2x.png): a mosaic of
gold and violet tiles on a dark rounded square. Pure standard library; rerun to regenerate."""
import struct
import zlib
from pathlib import Path

BACKGROUND = (11, 11, 16)
EDGE = (138, 106, 42)
TILES = [(216, 180, 96), (42, 34, 50), (154, 146, 127), (232, 226, 208), (90, 60, 120)]
PATTERN = [
    [0, 1, 4, 0],
    [1, 3, 0, 4],
    [4, 0, 2, 1],
    [0, 4, 1, 3],
]


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - 1 - radius)
    cy = min(max(y, radius), size - 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def draw(size):
    margin = size // 16
    radius = size // 8
    grid = size - 2 * margin
    cell = grid / 4
    gap = max(2, size // 40)
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            if not inside_rounded(x, y, size, radius):
                row += bytes((0, 0, 0, 0))
                continue
            color = BACKGROUND
            if not inside_rounded(x, y, size - 0, radius) or min(x, y, size - 1 - x,
                                                               size - 1 - y) < gap // 2:
                color = EDGE
            gx, gy = x - margin, y - margin
            if 0 <= gx < grid and 0 <= gy < grid:
                col, line = int(gx // cell), int(gy // cell)
                ox, oy = gx - col * cell, gy - line * cell
                if gap / 2 <= ox < cell - gap / 2 and gap / 2 <= oy < cell - gap / 2:
                    color = TILES[PATTERN[line][col]]
            row += bytes(color) + b"\xff"
        rows.append(b"\x00" + bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = Path(__file__).resolve().parent.parent / "icons"
    out.mkdir(exist_ok=True)
    (out / "128x128.png").write_bytes(draw(128))
    (out / "128x128@2x.png").write_bytes(draw(256))
