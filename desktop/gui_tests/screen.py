"""What a window shows: its pixels as the X server holds them, read with
xwd, and a PNG copy of them for a person to look at."""

import collections
import os
import struct
import subprocess
import zlib

SHOTS = os.path.join(os.environ.get("TESSARY_BUILD_DIR", "."), "screenshots")


class Shot:
    def __init__(self, width, height, rows):
        self.width, self.height = width, height
        self.rows = rows  # rows of (r, g, b)

    def pixel(self, x, y):
        return self.rows[y][x]

    def flat_share(self):
        """The share of pixels that have the window's most common colour."""
        counts = collections.Counter(p for row in self.rows for p in row)
        return counts.most_common(1)[0][1] / (self.width * self.height)

    def shows_content(self):
        """Whether the window shows more than one flat colour: a page's text
        and shapes make a good part of it differ from the background."""
        return self.flat_share() < 0.99

    def save_png(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in self.rows)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        path = os.path.join(SHOTS, name + ".png")
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
        return path


def capture(wid):
    """The window's pixels, or None when it went away meanwhile."""
    r = subprocess.run(["xwd", "-silent", "-id", str(wid)], capture_output=True)
    if r.returncode != 0 or len(r.stdout) < 100:
        return None
    return parse_xwd(r.stdout)


def parse_xwd(data):
    """Reads a true-colour ZPixmap dump (24 or 32 bits a pixel)."""
    # The header is 25 big-endian 32-bit fields; the window name and the
    # colour map (12 bytes an entry) follow, then the pixels.
    (header_size, _version, _format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _class, red_mask, green_mask, blue_mask, _bits_per_rgb, _entries,
     ncolors) = struct.unpack(">20I", data[:80])
    if bits_per_pixel not in (24, 32):
        raise AssertionError(f"xwd image with {bits_per_pixel} bits a pixel")
    pixels = data[header_size + 12 * ncolors:]
    size = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"
    shifts = [(mask, (mask & -mask).bit_length() - 1) for mask in (red_mask, green_mask, blue_mask)]
    # Where each colour's byte lies in a pixel, when each is a whole byte.
    offsets = []
    for mask, shift in shifts:
        if mask >> shift != 0xff or shift % 8:
            break
        offsets.append(shift // 8 if order == "little" else size - 1 - shift // 8)
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * size]
        if len(offsets) == 3:
            rows.append(list(zip(*(line[o::size] for o in offsets))))
            continue
        row = []
        for x in range(0, width * size, size):
            value = int.from_bytes(line[x:x + size], order)
            row.append(tuple((value & mask) >> shift for mask, shift in shifts))
        rows.append(row)
    return Shot(width, height, rows)
