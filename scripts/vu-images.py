#!/usr/bin/env python3
"""Writes a set of VU-meter images and a page that shows them.

    python3 scripts/vu-images.py FOLDER [--width W] [--height H] [--levels N]
                                 [--page PAGE --admin HOST:PORT]

FOLDER gets vuimage_0.png .. vuimage_<N-1>.png (default 103: levels 0-102):
a bar that grows with the level, green to red, on a dark ground, so that
every level has an image of its own. With --page, PAGE is an HTML page whose
two images are the program's left and right VU-meter streams.
"""
import argparse
import os
import struct
import zlib


def png(width, height, rows):
    """A truecolour PNG from rows of (r, g, b) tuples."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def meter(level, levels, width, height):
    top = height - round(height * level / (levels - 1))
    red = min(255, level * 255 // max(1, levels - 1) * 2)
    green = min(255, (levels - 1 - level) * 255 // max(1, levels - 1) * 2)
    lit = (red, green, level % 64)
    ground = (24, 24, 24 + level % 8)
    return [[lit if y >= top else ground for _ in range(width)] for y in range(height)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--width", type=int, default=24)
    parser.add_argument("--height", type=int, default=120)
    parser.add_argument("--levels", type=int, default=103)
    parser.add_argument("--page")
    parser.add_argument("--admin", default="127.0.0.1:8086")
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    for level in range(args.levels):
        with open(os.path.join(args.folder, "vuimage_%d.png" % level), "wb") as f:
            f.write(png(args.width, args.height, meter(level, args.levels, args.width, args.height)))
    if args.page:
        with open(args.page, "w") as f:
            f.write("<!DOCTYPE html>\n<html><head><title>orvid VU meters</title></head>\n"
                    "<body style=\"margin:0;background:#000\">\n"
                    "<img id=\"left\" src=\"http://%s/vumeterleft\">\n"
                    "<img id=\"right\" src=\"http://%s/vumeterright\">\n"
                    "</body></html>\n" % (args.admin, args.admin))


if __name__ == "__main__":
    main()
