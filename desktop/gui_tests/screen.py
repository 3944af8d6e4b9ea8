"""What a window shows: its pixels read from the X server with xwd, and a
PNG copy of them for a person to look at."""

import collections
import os
import struct
import subprocess
import zlib

SHOTS = os.path.join(os.environ.get("TESSARY_BUILD_DIR", "."), "screenshots")


class Shot:
    def __init__(self, width, height, pixels):
        self.width, self.height = width, height
        self.pixels = pixels  # rows of (r, g, b)

    def flat_share(self):
        """The share of pixels that have the window's most common colour."""
        counts = collections.Counter(p for row in self.pixels for p in row)
        return counts.most_common(1)[0][1] / (self.width * self.height)

    def shows_content(self):
        """Whether the window shows more than one flat colour: a page's text
        and shapes make a good part of it differ from the background."""
        return self.flat_share() < 0.99

    def save_png(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in self.pixels)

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
    """Reads a 24- or 32-bit ZPixmap dump, as Xvfb makes at depth 24."""
    (header_size, _version, _format, depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _class, _red, _green, _blue, _bits_rgb, _entries, ncolors,
     *_rest) = struct.unpack(">25I", data[:100])
    if bits_per_pixel != 32 or depth < 24:
        raise ValueError(f"unexpected window dump: depth {depth}, {bits_per_pixel} bits per pixel")
    start = header_size + ncolors * 12
    red, green, blue = (2, 1, 0) if byte_order == 0 else (1, 2, 3)
    pixels = []
    for y in range(height):
        row = data[start + y * bytes_per_line:start + y * bytes_per_line + width * 4]
        pixels.append([(row[i + red], row[i + green], row[i + blue]) for i in range(0, width * 4, 4)])
    return Shot(width, height, pixels)
