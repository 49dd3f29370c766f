#!/usr/bin/env python3
"""Writes the _NET_WM_ICON words of the window's icon (C++ header) from 8-bit RGBA PNGs, as
librsvg renders them: usage icon-pixels.py OUT.h 16.png 32.png ..."""
import struct
import sys
import zlib


def rgba_rows(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour == 6 and interlace == 0, "8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


words = []
for path in sys.argv[2:]:
    w, h, rows = rgba_rows(path)
    words += [w, h]
    for line in rows:
        for x in range(w):
            r, g, b, a = line[4 * x:4 * x + 4]
            words.append(a << 24 | r << 16 | g << 8 | b)
with open(sys.argv[1], "w") as out:
    out.write("// Made by scripts/make-icon from data/vramtally.svg: do not edit.\n")
    out.write("// The window's icon as _NET_WM_ICON wants it: width, height, then ARGB rows, per size.\n")
    out.write("#pragma once\n\n#include <cstdint>\n\n")
    out.write("inline constexpr uint32_t kWindowIcon[] = {\n")
    for i in range(0, len(words), 8):
        out.write("    " + ", ".join("0x%08x" % v for v in words[i:i + 8]) + ",\n")
    out.write("};\n")
