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


# Each image is drawn at its own size: (x0, y0, x1, y1, colour), inclusive
# pixel bounds, painted in order.
SHAPES = {
    32: [
        (1, 1, 30, 30, BLACK), (2, 2, 29, 29, NAVY), (2, 2, 29, 3, BLUE),   # the tile, lit along the top
        (1, 1, 1, 1, CLEAR), (30, 1, 30, 1, CLEAR), (1, 30, 1, 30, CLEAR), (30, 30, 30, 30, CLEAR),
        (5, 13, 26, 14, WHITE), (5, 15, 26, 15, GREY),                     # the track
    ] + [(x, 20, x, 22, WHITE) for x in range(5, 27, 3)] + [                # ticks below it
        (17, 8, 21, 18, BLACK), (16, 7, 20, 17, YELLOW), (16, 12, 20, 12, BLACK),  # the knob
    ],
    16: [
        (0, 0, 15, 15, BLACK), (1, 1, 14, 14, NAVY), (1, 1, 14, 1, BLUE),
        (0, 0, 0, 0, CLEAR), (15, 0, 15, 0, CLEAR), (0, 15, 0, 15, CLEAR), (15, 15, 15, 15, CLEAR),
        (3, 7, 12, 7, WHITE), (3, 8, 12, 8, GREY),
    ] + [(x, 11, x, 11, WHITE) for x in range(3, 13, 3)] + [
        (9, 4, 10, 10, BLACK), (8, 3, 9, 9, YELLOW),
    ],
}


def draw(size):
    """Returns rows (top first) of palette indices or CLEAR."""
    px = [[CLEAR] * size for _ in range(size)]
    for x0, y0, x1, y1, colour in SHAPES[size]:
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                px[y][x] = colour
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
