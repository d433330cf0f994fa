#!/usr/bin/env python3
"""Writes the screen of an Xvfb server as a PNG.

    xwd-to-png.py SCREEN_FILE OUT.png [X,Y,WIDTH,HEIGHT]

With a rectangle, only that part of the screen is written (one window).
SCREEN_FILE is the XWD image that Xvfb keeps of each screen in its -fbdir
folder (Xvfb_screen0). Only what Xvfb writes for a 24-bit screen is read:
32 bits a pixel, 8 bits a colour.
"""
import struct
import sys
import zlib

FIELDS = (
    "header_size file_version pixmap_format pixmap_depth pixmap_width pixmap_height xoffset "
    "byte_order bitmap_unit bitmap_bit_order bitmap_pad bits_per_pixel bytes_per_line "
    "visual_class red_mask green_mask blue_mask bits_per_rgb colormap_entries ncolors "
    "window_width window_height window_x window_y window_bdrwidth"
).split()


def read_screen(path):
    data = open(path, "rb").read()
    for order in (">", "<"):
        header = dict(zip(FIELDS, struct.unpack(order + "25I", data[:100])))
        if header["file_version"] == 7:
            break
    else:
        sys.exit(f"xwd-to-png: {path} is not an XWD image")
    if header["pixmap_format"] != 2 or header["bits_per_pixel"] != 32:
        sys.exit(f"xwd-to-png: only 32-bit ZPixmap screens are read ({header})")
    width, height, stride = header["pixmap_width"], header["pixmap_height"], header["bytes_per_line"]
    start = header["header_size"] + 12 * header["ncolors"]
    # The byte of each colour within a pixel, from its mask and the byte order.
    offsets = []
    for mask in (header["red_mask"], header["green_mask"], header["blue_mask"]):
        shift = (mask & -mask).bit_length() - 1
        if mask >> shift != 0xFF or shift % 8:
            sys.exit(f"xwd-to-png: unexpected colour mask {mask:#x}")
        offsets.append(shift // 8 if header["byte_order"] == 0 else 3 - shift // 8)
    rows = []
    for y in range(height):
        row = data[start + y * stride : start + y * stride + 4 * width]
        rgb = bytearray(3 * width)
        for channel, offset in enumerate(offsets):
            rgb[channel::3] = row[offset::4]
        rows.append(b"\0" + bytes(rgb))
    return width, height, b"".join(rows)


def write_png(path, width, height, raw):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(chunk(b"IEND", b""))


def crop(width, height, raw, x, y, w, h):
    x, y = max(0, x), max(0, y)
    w, h = min(w, width - x), min(h, height - y)
    stride = 1 + 3 * width
    rows = [b"\0" + raw[r * stride + 1 + 3 * x : r * stride + 1 + 3 * (x + w)] for r in range(y, y + h)]
    return w, h, b"".join(rows)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: xwd-to-png.py SCREEN_FILE OUT.png [X,Y,WIDTH,HEIGHT]")
    screen = read_screen(sys.argv[1])
    if len(sys.argv) == 4:
        screen = crop(*screen, *(int(v) for v in sys.argv[3].split(",")))
    write_png(sys.argv[2], *screen)


if __name__ == "__main__":
    main()
