#!/usr/bin/python3
"""Writes a one-picture .ico from an uncompressed 32-bit .bmp with alpha.

An icon holds the bitmap's info header with the height doubled (picture
plus AND mask), the pixels as stored (bottom-up) and an all-clear mask.

Usage: bmp_to_ico.py icon.bmp out.ico
"""
import struct
import sys


def main(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    if data[:2] != b"BM" or len(data) < 54:
        sys.exit("%s: not a BMP file" % src)
    off = struct.unpack_from("<I", data, 10)[0]
    size, w, h, planes, bits, comp = struct.unpack_from("<IiiHHI", data, 14)
    if size < 40 or bits != 32 or comp not in (0, 3) or w <= 0 or h <= 0 or w > 256 or h > 256:
        sys.exit("%s: need a bottom-up 32-bit picture up to 256 x 256" % src)
    pixels = data[off:off + w * h * 4]
    if len(pixels) != w * h * 4:
        sys.exit("%s: pixel data cut short" % src)
    info = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(pixels), 0, 0, 0, 0)
    mask = b"\0" * (((w + 31) // 32) * 4 * h)
    image = info + pixels + mask
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(image), 6 + 16)
    with open(dst, "wb") as f:
        f.write(head + entry + image)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
