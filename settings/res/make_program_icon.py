#!/usr/bin/env python3
"""Writes program.ico beside this script: the settings program's icon, a
32x32 and a 16x16 image in the 16 standard colours. The design is a fader on
a dark-blue tile: a white track, a row of ticks and a yellow knob.

    make_program_icon.py [output path]
"""
import os
import struct
import sys

# The 16 standard colours, in their usual order (index -> R, G, B).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, GREY, YELLOW, BLUE, WHITE = 0, 4, 8, 11, 12, 15
CLEAR = None  # transparent: mask bit set, colour 0


def draw(size):
    """Returns rows (top first) of palette indices or CLEAR."""
    s = size / 32.0
    px = [[CLEAR] * size for _ in range(size)]

    def box(x0, y0, x1, y1, colour):  # inclusive bounds in 32-pixel units
        for y in range(int(y0 * s), int((y1 + 1) * s)):
            for x in range(int(x0 * s), int((x1 + 1) * s)):
                px[y][x] = colour

    box(1, 1, 30, 30, BLACK)          # outline of the tile
    box(2, 2, 29, 29, NAVY)
    box(2, 2, 29, 3, BLUE)            # light top edge
    for corner_x, corner_y in ((1, 1), (30, 1), (1, 30), (30, 30)):
        box(corner_x, corner_y, corner_x, corner_y, CLEAR)
    box(5, 13, 26, 14, WHITE)         # the track
    box(5, 15, 26, 15, GREY)
    for tick in range(5, 27, 3):      # ticks below the track
        box(tick, 20, tick, 22 if size >= 32 else 21, WHITE)
    box(17, 8, 21, 18, BLACK)         # the knob with its shadow
    box(16, 7, 20, 17, YELLOW)
    box(16, 12, 20, 12, BLACK)
    return px


def image(size):
    rows = draw(size)
    xor_stride = ((size * 4 + 31) // 32) * 4
    and_stride = ((size + 31) // 32) * 4
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):        # DIB rows run bottom-up
        line = bytearray(xor_stride)
        bits = bytearray(and_stride)
        for x, colour in enumerate(row):
            index = 0 if colour is None else colour
            line[x // 2] |= index << (4 if x % 2 == 0 else 0)
            if colour is None:
                bits[x // 8] |= 0x80 >> (x % 8)
        xor += line
        mask += bits
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + bytes(xor) + bytes(mask)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), 'program.ico')
    images = [image(32), image(16)]
    data = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, blob in zip((32, 16), images):
        data += struct.pack('<BBBBHHII', size, size, 16, 0, 1, 4, len(blob), offset)
        offset += len(blob)
    data += b''.join(images)
    with open(out, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
