#!/usr/bin/env python3
"""Draws the Kodrena icon and writes it as src/res/kodrena.ico.

A deep blue tile with a white text page and an amber arrow leaving it: text
going from one encoding to another. The artwork is drawn on a 16-unit grid,
and every icon size is a multiple of 16, so straight edges fall on pixel
boundaries at each size and even the 16-pixel image stays crisp; slanted
edges and round corners are anti-aliased by supersampling.

Usage: make_icon.py [--preview DIR]   (--preview also writes one PNG per size)
"""
import os
import struct
import sys
import zlib

SIZES = (256, 128, 64, 48, 32, 16)  # 256 is stored as PNG, the rest as BMP


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside, (x0, y0, x1, y1)


def polygon(*points):
    def inside(x, y):
        result = False
        for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                result = not result
        return result
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return inside, (min(xs), min(ys), max(xs), max(ys))


def rect(x0, y0, x1, y1):
    return polygon((x0, y0), (x1, y0), (x1, y1), (x0, y1))


def tile_blue(x, y):
    # A gentle top-to-bottom gradient keeps the large sizes from looking flat.
    t = y / 16
    return (round(0x2A + (0x14 - 0x2A) * t), round(0x5C + (0x33 - 0x5C) * t),
            round(0xD6 + (0x8C - 0xD6) * t))


WHITE, FOLD, TEXT, AMBER = (255, 255, 255), (0xC3, 0xCF, 0xE6), (0x8A, 0x98, 0xB4), (0xF7, 0xA8, 0x1B)

# Painted in order, later layers on top; coordinates on the 16-unit grid.
LAYERS = [
    (rounded_rect(0, 0, 16, 16, 3), tile_blue),
    (polygon((3, 2), (8, 2), (11, 5), (11, 14), (3, 14)), WHITE),   # the page
    (polygon((8, 2), (8, 5), (11, 5)), FOLD),                       # its dog-ear
    (rect(4, 4, 7, 5), TEXT),                                       # text lines
    (rect(4, 6, 9, 7), TEXT),
    (rect(4, 12, 8, 13), TEXT),
    (polygon((5, 9), (10, 9), (10, 6), (14, 10), (10, 14), (10, 11), (5, 11)), AMBER),
]


def render(size):
    """Returns size*size RGBA pixels, top row first, straight (not premultiplied) alpha."""
    ss = 4 if size >= 128 else 8  # samples per pixel along each axis
    unit = 16 / (size * ss)
    offsets = [(i + 0.5) * unit for i in range(ss)]
    pixels = []
    for py in range(size):
        for px in range(size):
            x0, y0 = px * 16 / size, py * 16 / size
            # Only shapes whose bounding box touches this pixel need sampling.
            near = [(inside, paint) for (inside, (bx0, by0, bx1, by1)), paint in LAYERS
                    if bx0 < x0 + 16 / size and x0 < bx1 and by0 < y0 + 16 / size and y0 < by1]
            r = g = b = a = 0
            for dy in offsets:
                for dx in offsets:
                    x, y = x0 + dx, y0 + dy
                    colour = None
                    for inside, paint in near:
                        if inside(x, y):
                            colour = paint(x, y) if callable(paint) else paint
                    if colour:
                        r, g, b, a = r + colour[0], g + colour[1], b + colour[2], a + 1
            n = ss * ss
            pixels.append((round(r / a), round(g / a), round(b / a), round(255 * a / n)) if a else (0, 0, 0, 0))
    return pixels


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(c for p in pixels[y * size:(y + 1) * size] for c in p) for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def bmp(size, pixels):
    # Icon bitmaps carry the colour rows and the AND mask below each other,
    # hence the doubled height; both are stored bottom row first.
    mask_stride = (size + 31) // 32 * 4
    colour, mask = bytearray(), bytearray()
    for y in reversed(range(size)):
        row = pixels[y * size:(y + 1) * size]
        colour += bytes(c for r, g, b, a in row for c in (b, g, r, a))
        bits = bytearray(mask_stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + mask


def ico(images):
    """images: (size, encoded image) pairs; writes the ICONDIR and its entries."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    preview = sys.argv[2] if len(sys.argv) == 3 and sys.argv[1] == "--preview" else None
    images = []
    for size in SIZES:
        pixels = render(size)
        images.append((size, png(size, pixels) if size == 256 else bmp(size, pixels)))
        if preview:
            with open(os.path.join(preview, f"kodrena-{size}.png"), "wb") as f:
                f.write(png(size, pixels))
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kodrena.ico")
    with open(target, "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
