#!/usr/bin/python3
"""The installer's welcome and finish picture (164 x 314, 24-bit BMP) from
the launcher's background picture: its middle, cut to that shape.

Run: side_bitmap.py resources/background.bmp OUT.bmp
"""
import sys

from PIL import Image

W, H = 164, 314
src = Image.open(sys.argv[1]).convert("RGB")
w = src.height * W // H
left = (src.width - w) // 2
src.crop((left, 0, left + w, src.height)).resize((W, H), Image.LANCZOS).save(sys.argv[2], "BMP")
