#!/usr/bin/env python3
"""Draws the agent's mark and writes agent/icons/ (run once; the outputs are committed).

The mark is a white "Z" on a rounded indigo square; the status-bar icon is the "Z" alone in black on a
transparent ground, as a template image (the desktop tints it by its alpha). Standard library only.
"""
import os
import struct
import sys
import zlib

SAMPLES = 4  # supersampling per axis, for smooth edges


def inside_rounded_square(x, y, radius=0.22, margin=0.04):
    lo, hi = margin, 1.0 - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_z(x, y, left=0.27, right=0.73, top=0.26, bottom=0.74, bar=0.11, stroke=0.085):
    if left <= x <= right and top <= y <= top + bar:
        return True
    if left <= x <= right and bottom - bar <= y <= bottom:
        return True
    # The diagonal from the top bar's right end to the bottom bar's left end.
    x0, y0, x1, y1 = right, top + bar, left, bottom - bar
    dx, dy = x1 - x0, y1 - y0
    t = ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)
    if not 0.0 <= t <= 1.0:
        return False
    px, py = x0 + t * dx, y0 + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= stroke ** 2


def render(size, template):
    pixels = bytearray()
    for row in range(size):
        for col in range(size):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (col + (sx + 0.5) / SAMPLES) / size
                    y = (row + (sy + 0.5) / SAMPLES) / size
                    if template:
                        if inside_z(x, y):
                            a += 1
                    elif inside_z(x, y) and inside_rounded_square(x, y):
                        r, g, b, a = r + 1, g + 1, b + 1, a + 1
                    elif inside_rounded_square(x, y):
                        # Indigo, lighter towards the top left.
                        shade = 1.0 - 0.25 * (x + y) / 2
                        r, g, b, a = r + 0.31 * shade, g + 0.27 * shade, b + 0.90 * shade, a + 1
            n = SAMPLES * SAMPLES
            if a == 0:
                pixels += bytes(4)
            else:
                # Colour channels are averaged over the covered samples (straight alpha).
                pixels += bytes((round(255 * r / a), round(255 * g / a), round(255 * b / a), round(255 * a / n)))
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def icns(entries):
    """entries: (type code, PNG bytes); every type used here holds a PNG stream."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico_bitmap(size, rgba):
    """A 32-bit DIB entry (BGRA rows bottom-up, then an all-zero AND mask) for readers without PNG support."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(rows) + bytes(mask_row * size)


def ico(entries):
    """entries: (size, image bytes) where the bytes are a DIB or a PNG stream."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for size, data in entries:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in entries)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    out = os.path.join(root, "agent", "icons")
    if len(sys.argv) > 1:
        out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    images = {size: render(size, template=False) for size in (32, 64, 128, 256)}
    pngs = {size: png(size, rgba) for size, rgba in images.items()}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "tray-icon.png": png(22, render(22, template=True)),
        # icp5 32x32, ic11 32x32@2x (64), ic07 128x128, ic08 256x256, ic13 128x128@2x.
        "icon.icns": icns([(b"icp5", pngs[32]), (b"ic11", pngs[64]), (b"ic07", pngs[128]), (b"ic08", pngs[256]),
                           (b"ic13", pngs[256])]),
        "icon.ico": ico([(32, ico_bitmap(32, images[32])), (256, pngs[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
