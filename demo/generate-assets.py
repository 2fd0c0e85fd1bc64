#!/usr/bin/env python3
"""Generates the asset set of the Tessary Mosaic demo game.

Pure Python 3 standard library: PNG files are written with zlib and struct, WAV files with the
wave module. The output is deterministic: the same options give the same files, byte for byte.

    demo/generate-assets.py                 # writes demo/assets/
    demo/generate-assets.py OUT_DIR         # writes OUT_DIR
    demo/generate-assets.py --large 20000   # adds 20000 filler assets of mixed sizes

The game reads puzzles.json first; it lists every other asset the game uses. Filler assets
(filler/...) are listed nowhere: they only give publishing benchmarks a large tree to chew on.

An existing output directory is rewritten only if it holds a previous output (a puzzles.json);
anything else that is not empty is refused rather than overwritten.
"""
import argparse
import io
import json
import math
import random
import shutil
import struct
import sys
import wave
import zlib
from pathlib import Path

TILE = 128  # pixels per puzzle tile side
GRID = 4  # tiles per board side
TESSERA = 8  # pixels per mosaic stone side, grout line included
PICTURE = TILE * GRID

GROUT = (28, 24, 30)
OWNED = ["puzzles.json", "levels", "backgrounds", "sounds", "ui", "filler"]


# ---------------------------------------------------------------------------------------------
# PNG and WAV writers


def png(width, height, rows, alpha=False):
    """Encodes rows (each a bytes-like of width * 3 or 4 bytes) as an 8-bit RGB(A) PNG."""
    stride = width * (4 if alpha else 3)
    raw = bytearray()
    for row in rows:
        if len(row) != stride:
            raise ValueError(f"row of {len(row)} bytes, expected {stride}")
        raw += b"\x00"
        raw += row
    if len(rows) != height:
        raise ValueError(f"{len(rows)} rows, expected {height}")

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def wav(samples, rate):
    """Encodes float samples in [-1, 1] as 16-bit mono PCM WAV."""
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(b"".join(
            struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32000)) for s in samples))
    return buffer.getvalue()


# ---------------------------------------------------------------------------------------------
# Colour helpers


def clamp(v):
    return max(0, min(255, int(round(v))))


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(clamp(x + (y - x) * t) for x, y in zip(a, b))


def shade(c, f):
    return tuple(clamp(x * f) for x in c)


def jitter(c, rng, amount):
    d = rng.uniform(-amount, amount)
    return tuple(clamp(x + d + rng.uniform(-amount / 3, amount / 3)) for x in c)


# ---------------------------------------------------------------------------------------------
# Mosaic pictures: a function gives the colour at the centre of each stone (u, v in [0, 1));
# the renderer lays out stones with grout, a lit upper-left edge and a shaded lower-right edge.


def sunrise(u, v):
    sky = mix(mix((40, 30, 80), (90, 40, 100), u), (250, 150, 80), v / 0.62)
    for cx, cy, rx, ry in ((0.22, 0.16, 0.16, 0.045), (0.78, 0.3, 0.2, 0.04), (0.3, 0.4, 0.12, 0.03)):
        if ((u - cx) / rx) ** 2 + ((v - cy) / ry) ** 2 < 1:  # clouds lit from below
            return mix((120, 70, 110), (250, 190, 150), (v - cy + ry) / (2 * ry))
    if v > 0.62:  # sea with bands of reflected light
        depth = (v - 0.62) / 0.38
        sea = mix((200, 110, 70), (20, 40, 80), depth)
        glint = abs(u - 0.5) < 0.18 * (1 - depth) and int(v * 40) % 2 == 0
        return mix(sea, (255, 210, 120), 0.7) if glint else sea
    d = math.hypot(u - 0.5, (v - 0.58) * 1.1)
    if d < 0.2:
        return mix((255, 236, 150), (250, 170, 60), d / 0.2)
    angle = math.atan2(v - 0.58, u - 0.5)
    if int((angle + math.pi) / (math.pi / 12)) % 2 == 0 and d < 0.55:
        return mix(sky, (255, 200, 110), 0.35 * (1 - d / 0.55))
    return sky


def rose_window(u, v):
    x, y = u - 0.5, v - 0.5
    r = math.hypot(x, y)
    a = math.atan2(y, x)
    if r > 0.48:
        return (34, 28, 44) if (int(u * 16) + int(v * 16)) % 2 else (58, 46, 70)
    if r < 0.07:
        return (240, 200, 90)
    petals = math.cos(a * 8)
    if r < 0.22:
        return mix((180, 30, 60), (250, 120, 140), (petals + 1) / 2)
    if r < 0.25 or 0.44 < r:
        return (216, 180, 96)
    spokes = math.cos(a * 16)
    if spokes > 0.75:
        return (216, 180, 96)
    ring = int((r - 0.25) / 0.0633)
    palette = [(40, 70, 160), (30, 130, 140), (120, 50, 150)]
    return mix(palette[ring % 3], (230, 230, 250), 0.25 * (petals + 1) / 2)


def waves(u, v):
    moon = math.hypot(u - 0.74, v - 0.2)
    if moon < 0.1:
        return (236, 232, 210) if math.hypot(u - 0.7, v - 0.17) > 0.08 or moon < 0.05 else (
            200, 196, 180)
    crest = 0.42 + 0.05 * math.sin(u * math.tau * 2.0)
    if v < crest:  # night sky with a few stars
        star = (((int(u * 64) + 1) * 73856093) ^ ((int(v * 64) + 1) * 83492791)) % 37 == 0
        return (250, 250, 220) if star else mix((10, 14, 40), (50, 60, 120), v / crest)
    band = (v - crest) / (1 - crest)
    wave = math.sin(u * math.tau * 3 + band * 18)
    base = mix((30, 120, 150), (10, 40, 80), band)
    if wave > 0.7:
        return mix(base, (200, 240, 245), 0.6)
    return shade(base, 0.85 + 0.15 * wave)


LEVELS = [
    ("sunrise", "Sunrise", sunrise, "backgrounds/dusk.png"),
    ("rose-window", "Rose Window", rose_window, "backgrounds/night.png"),
    ("waves", "Night Waves", waves, "backgrounds/night.png"),
]


def mosaic_rows(width, height, color_at, seed, stone=TESSERA):
    """Renders a mosaic as a list of RGB rows; stone colours come from color_at(u, v)."""
    rng = random.Random(seed)
    cols, lines = width // stone, height // stone
    stones = [[jitter(color_at((c + 0.5) / cols, (r + 0.5) / lines), rng, 10)
               for c in range(cols)] for r in range(lines)]
    grout = bytes(GROUT)
    rows = []
    for r in range(lines):
        kinds = {}
        for y in range(stone):
            if y == 0:
                rows.append(grout * width)
                continue
            kind = "light" if y == 1 else "dark" if y == stone - 1 else "body"
            if kind not in kinds:
                row = bytearray()
                for c in range(cols):
                    body = stones[r][c]
                    light, dark = shade(body, 1.18), shade(body, 0.72)
                    if kind == "light":
                        row += grout + bytes(light) * (stone - 1)
                    elif kind == "dark":
                        row += grout + bytes(dark) * (stone - 1)
                    else:
                        row += grout + bytes(light) + bytes(body) * (stone - 3) + bytes(dark)
                kinds[kind] = bytes(row)
            rows.append(kinds[kind])
    return rows


def crop(rows, x, y, w, h, channels=3):
    return [row[x * channels:(x + w) * channels] for row in rows[y:y + h]]


def downscale(rows, factor, channels=3):
    """Box-filters an RGB picture down by an integer factor."""
    out = []
    for y in range(0, len(rows), factor):
        block = rows[y:y + factor]
        row = bytearray()
        for x in range(0, len(block[0]) // channels, factor):
            for ch in range(channels):
                total = sum(line[(x + dx) * channels + ch] for line in block for dx in range(factor))
                row.append(total // (factor * len(block)))
        out.append(bytes(row))
    return out


# ---------------------------------------------------------------------------------------------
# Backgrounds and user-interface images


def background(width, height, top, bottom, seed):
    rng = random.Random(seed)
    stone = 24
    rows = []
    for y in range(height):
        base = mix(top, bottom, y / (height - 1))
        row = bytearray()
        line = shade(base, 0.6)
        for x in range(0, width, stone):
            if y % stone == 0:
                row += bytes(line) * min(stone, width - x)
            else:
                row += bytes(line) + bytes(base) * (min(stone, width - x) - 1)
        rows.append(row)
    # A few brighter stones scattered across, like light catching gold leaf.
    for _ in range(70):
        sx, sy = rng.randrange(width // stone), rng.randrange(height // stone)
        glow = mix(mix(top, bottom, sy * stone / height), (216, 180, 96), rng.uniform(0.15, 0.4))
        for y in range(sy * stone + 2, min(height, (sy + 1) * stone - 1)):
            row = rows[y]
            row[(sx * stone + 2) * 3:((sx + 1) * stone - 1) * 3] = bytes(glow) * (stone - 3)
    return png(width, height, [bytes(r) for r in rows])


FONT = {  # 5 x 7 glyphs, one string of five bits per line
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    " ": ["00000"] * 7,
}


def banner(text, scale=6):
    """The title banner: the text set in mosaic stones, gold on a transparent ground."""
    glyph_w, glyph_h = 6 * scale, 9 * scale  # one column and two lines of spacing
    width, height = glyph_w * len(text) + scale, glyph_h
    pixels = [bytearray(width * 4) for _ in range(height)]
    rng = random.Random(7)
    for i, ch in enumerate(text):
        for gy, bits in enumerate(FONT[ch]):
            for gx, bit in enumerate(bits):
                if bit != "1":
                    continue
                color = jitter((216, 180, 96), rng, 18)
                x0, y0 = scale + i * glyph_w + gx * scale, scale + gy * scale
                for y in range(y0, y0 + scale - 1):
                    lit = 1.15 if y == y0 else 0.8 if y == y0 + scale - 2 else 1.0
                    c = shade(color, lit)
                    pixels[y][x0 * 4:(x0 + scale - 1) * 4] = bytes(c + (255,)) * (scale - 1)
    return png(width, height, [bytes(r) for r in pixels], alpha=True)


def rounded_panel(width, height, radius, top, bottom, edge):
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            cx = min(max(x, radius), width - 1 - radius)
            cy = min(max(y, radius), height - 1 - radius)
            d = math.hypot(x - cx, y - cy)
            if d > radius:
                row += b"\x00\x00\x00\x00"
            elif d > radius - 1.5 or min(x, y, width - 1 - x, height - 1 - y) < 1:
                row += bytes(edge) + b"\xff"
            else:
                row += bytes(mix(top, bottom, y / (height - 1))) + b"\xff"
        rows.append(bytes(row))
    return png(width, height, rows, alpha=True)


def frame(size, border):
    """The board frame: a gold border around a transparent middle."""
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            edge = min(x, y, size - 1 - x, size - 1 - y)
            if edge >= border:
                row += b"\x00\x00\x00\x00"
            else:
                t = edge / max(1, border - 1)
                row += bytes(mix((138, 106, 42), (232, 200, 120), 1 - abs(t - 0.5) * 2)) + b"\xff"
        rows.append(bytes(row))
    return png(size, size, rows, alpha=True)


# ---------------------------------------------------------------------------------------------
# Sounds


def chime(rate=22050):
    """The solved-puzzle chime: a rising arpeggio of bell-like partials."""
    notes = [523.25, 659.25, 783.99, 1046.5]
    length = int(rate * 1.4)
    out = [0.0] * length
    for i, f in enumerate(notes):
        start = int(i * 0.12 * rate)
        for n in range(start, length):
            t = (n - start) / rate
            env = math.exp(-3.2 * t) * min(1.0, t * 200)
            out[n] += 0.22 * env * (math.sin(math.tau * f * t) + 0.35 * math.sin(math.tau * 2.76 * f * t))
    return wav(out, rate)


def click(rate=22050):
    """The swap sound: a short wooden knock."""
    length = int(rate * 0.09)
    rng = random.Random(3)
    out = []
    for n in range(length):
        t = n / rate
        env = math.exp(-60 * t)
        out.append(env * (0.6 * math.sin(math.tau * 320 * t) + 0.25 * rng.uniform(-1, 1)))
    return wav(out, rate)


# ---------------------------------------------------------------------------------------------
# Filler assets for publishing benchmarks


def filler(index):
    """One filler asset: (relative path, bytes). Sizes are mixed: mostly small files, a tenth of
    them tens of kilobytes, one in a hundred about a megabyte."""
    rng = random.Random(1_000_003 * (index + 1))
    roll = rng.random()
    if roll < 0.01:
        size = rng.randrange(512 * 1024, 1536 * 1024)
    elif roll < 0.11:
        size = rng.randrange(16 * 1024, 96 * 1024)
    else:
        size = rng.randrange(64, 8 * 1024)
    folder = f"filler/{index // 500:03d}"
    kind = index % 10
    if kind == 0:
        items = [{"id": index, "weight": rng.randrange(1000)} for _ in range(max(1, size // 32))]
        return f"{folder}/data-{index:06d}.json", json.dumps(items, separators=(",", ":")).encode()
    if kind == 1:
        return f"{folder}/note {index:06d}.txt", (f"filler note {index}\n" * (size // 20 + 1)).encode()
    return f"{folder}/blob-{index:06d}.bin", rng.randbytes(size)


# ---------------------------------------------------------------------------------------------


def build(large):
    """Returns {relative path: bytes} for the whole asset set."""
    files = {}
    levels = []
    for number, (slug, name, picture, bg) in enumerate(LEVELS, start=1):
        rows = mosaic_rows(PICTURE, PICTURE, picture, seed=number)
        tiles = []
        for r in range(GRID):
            for c in range(GRID):
                path = f"levels/{slug}/tile-{r}-{c}.png"
                files[path] = png(TILE, TILE, crop(rows, c * TILE, r * TILE, TILE, TILE))
                tiles.append(path)
        preview = f"levels/{slug}/preview.png"
        files[preview] = png(PICTURE // 8, PICTURE // 8, downscale(rows, 8))
        levels.append({"level": number, "id": slug, "name": name, "size": GRID,
                       "tileSize": TILE, "background": bg, "preview": preview, "tiles": tiles})

    files["backgrounds/dusk.png"] = background(640, 400, (44, 30, 52), (120, 62, 48), seed=11)
    files["backgrounds/night.png"] = background(640, 400, (10, 12, 28), (36, 28, 60), seed=12)
    files["sounds/solved.wav"] = chime()
    files["sounds/swap.wav"] = click()
    files["ui/title banner.png"] = banner("TESSARY MOSAIC")
    files["ui/button.png"] = rounded_panel(160, 40, 8, (74, 58, 88), (42, 34, 50), (138, 106, 42))
    files["ui/frame.png"] = frame(96, 12)

    document = {
        "format": 1,
        "title": "Tessary Mosaic",
        "levels": levels,
        "backgrounds": ["backgrounds/dusk.png", "backgrounds/night.png"],
        "sounds": {"solved": "sounds/solved.wav", "swap": "sounds/swap.wav"},
        "ui": {"banner": "ui/title banner.png", "button": "ui/button.png", "frame": "ui/frame.png"},
    }
    files["puzzles.json"] = (json.dumps(document, indent=2, sort_keys=True) + "\n").encode()

    for i in range(large):
        path, data = filler(i)
        files[path] = data
    return files


def prepare(out):
    """Makes out ready to receive a fresh asset set without touching foreign files."""
    if out.exists() and not out.is_dir():
        sys.exit(f"generate-assets: {out} exists and is not a directory")
    if out.is_dir() and any(out.iterdir()):
        if not (out / "puzzles.json").is_file():
            sys.exit(f"generate-assets: {out} is not empty and holds no previous asset set; "
                     "choose an empty or new directory")
        for name in OWNED:
            target = out / name
            if target.is_dir():
                shutil.rmtree(target)
            elif target.exists():
                target.unlink()
    out.mkdir(parents=True, exist_ok=True)


def main():
    default_out = Path(__file__).resolve().parent / "assets"
    parser = argparse.ArgumentParser(description="Generate the Tessary Mosaic demo assets.")
    parser.add_argument("out", nargs="?", type=Path, default=default_out,
                        help=f"output directory (default: {default_out})")
    parser.add_argument("--large", type=int, default=0, metavar="N",
                        help="also write N filler assets of mixed sizes under filler/")
    args = parser.parse_args()
    if args.large < 0:
        parser.error("--large needs a number >= 0")

    files = build(args.large)
    out = args.out.resolve()
    prepare(out)
    total = 0
    for i, (path, data) in enumerate(sorted(files.items()), start=1):
        target = out / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        total += len(data)
        if args.large and i % 5000 == 0:
            print(f"generate-assets: {i}/{len(files)} files written", file=sys.stderr)
    game = sum(1 for p in files if not p.startswith("filler/"))
    print(f"generate-assets: wrote {len(files)} assets ({game} for the game, "
          f"{len(files) - game} filler), {total} bytes, into {out}")


if __name__ == "__main__":
    main()
