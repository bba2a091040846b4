#!/usr/bin/env python3
"""Checks the pictures the Windows-side checks wrote: each is a well-formed
8-bit RGB PNG (chunk checksums, one zlib stream of the right size) that
shows more than one colour.

    png_check.py <number of pictures expected> <folder>
"""
import glob
import os
import struct
import sys
import zlib


def check(path):
    data = open(path, 'rb').read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        return 'no PNG signature'
    at, idat, header = 8, b'', None
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack('>I', data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            return 'bad checksum in chunk %s' % kind.decode('latin-1')
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
        at += 12 + length
        if kind == b'IEND':
            break
    if not header or header[2:] != (8, 2, 0, 0, 0):
        return 'not an 8-bit RGB picture'
    width, height = header[:2]
    raw = zlib.decompress(idat)
    if len(raw) != height * (1 + 3 * width):
        return 'pixel data of %d bytes for %d x %d' % (len(raw), width, height)
    colours = {raw[y * (1 + 3 * width) + 1 + 3 * x:][:3] for y in range(0, height, 3) for x in range(0, width, 3)}
    if len(colours) < 2:
        return 'one colour only'
    print('ok   %s: %d x %d' % (os.path.basename(path), width, height))
    return None


def main():
    expected, folder = int(sys.argv[1]), sys.argv[2]
    paths = sorted(glob.glob(os.path.join(folder, '*.png')))
    problems = [(p, check(p)) for p in paths]
    problems = [(p, why) for p, why in problems if why]
    for path, why in problems:
        print('FAIL %s: %s' % (os.path.basename(path), why))
    if len(paths) != expected:
        print('FAIL %d pictures in %s, expected %d' % (len(paths), folder, expected))
        return 1
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
