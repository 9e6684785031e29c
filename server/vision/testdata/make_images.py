#!/usr/bin/env python3
"""Writes the small images the vision tests decode (run from this folder).

PNG and GIF are written here byte by byte (no imaging library needed); the
JPEG and WebP files come from Debian's cjpeg, cwebp and img2webp.
"""
import struct
import subprocess
import zlib

# 4 x 2 pixels, straight RGBA: red, green, blue, white / black, grey,
# half-transparent red, fully transparent green.
PIXELS = [
    [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (255, 255, 255, 255)],
    [(0, 0, 0, 255), (128, 128, 128, 255), (255, 0, 0, 128), (0, 255, 0, 0)],
]


def png(path, rows, width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    idat = zlib.compress(raw, 9) if rows else b""
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def gif(path, frames, palette, transparent):
    """An animated GIF of 4 x 2 index frames, LZW codes kept at 4 bits by a
    clear code before every pixel."""
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", 4, 2, 0xF2, 0, 0))
    for c in palette:
        out += bytes(c)
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for frame in frames:
        out += b"\x21\xf9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, 4, 2, 0)
        codes = []
        for idx in frame:
            codes += [8, idx]
        codes.append(9)
        bits, nbits, data = 0, 0, bytearray()
        for code in codes:
            bits |= code << nbits
            nbits += 4
            while nbits >= 8:
                data.append(bits & 0xFF)
                bits >>= 8
                nbits -= 8
        if nbits:
            data.append(bits & 0xFF)
        out += b"\x03" + bytes([len(data)]) + data + b"\x00"
    out += b"\x3b"
    with open(path, "wb") as f:
        f.write(out)


def ppm(path, width, height, colour_of):
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height))
        for y in range(height):
            for x in range(width):
                f.write(bytes(colour_of(x, y)))


png("rgba.png", PIXELS, 4, 2)
png("solid_red.png", [[(255, 0, 0, 255)] * 4] * 2, 4, 2)
# A header claiming 23000 x 23000 pixels, its data cut short.
with open("rgba.png", "rb") as f:
    data = bytearray(f.read())
ihdr = struct.pack(">IIBBBBB", 23000, 23000, 8, 6, 0, 0, 0)
data[16:29] = ihdr
data[29:33] = struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))
with open("huge_header.png", "wb") as f:
    f.write(data)
# Red left half, blue right half.
ppm("halves.ppm", 16, 8, lambda x, y: (255, 0, 0) if x < 8 else (0, 0, 255))
subprocess.run(["cjpeg", "-quality", "95", "-outfile", "halves.jpg", "halves.ppm"], check=True)
subprocess.run(["cjpeg", "-quality", "95", "-progressive", "-outfile", "halves_progressive.jpg", "halves.ppm"], check=True)
subprocess.run(["cwebp", "-quiet", "-lossless", "-exact", "rgba.png", "-o", "rgba.webp"], check=True)
subprocess.run(["img2webp", "-loop", "0", "-lossless", "rgba.png", "solid_red.png", "-o", "animated.webp"],
               check=True, capture_output=True)
# Palette: red, green, blue, white, black, grey, (unused), transparent slot.
palette = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0), (128, 128, 128), (0, 0, 0), (0, 0, 0)]
gif("animated.gif", [[0, 1, 2, 3, 4, 5, 7, 7], [0] * 8], palette, 7)
