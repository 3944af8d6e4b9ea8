#!/usr/bin/env python3
"""Writes a WebAssembly-like file for the benchmarks: the module header, then
9,093,319 bytes in all of opcode-like snippets drawn with a Zipf-like weight
and LEB128 immediates. Brotli at quality 11 packs it to about 3.3 MB, close to
the real engine module (9,093,319 to 3,225,719), so decoding it costs about as
much. Deterministic: the same bytes on every build.

Usage: gen_wasm.py <output> [size]"""

import os
import random
import sys

SIZE = 9_093_319


def generate(size, seed=1):
    rnd = random.Random(seed)
    vocab = [bytes(rnd.randrange(256) for _ in range(rnd.randint(2, 10))) for _ in range(6000)]
    weights = [1.0 / (i + 1) for i in range(len(vocab))]
    out = bytearray(b"\0asm\x01\0\0\0")
    while len(out) < size:
        for snippet in rnd.choices(vocab, weights, k=4096):
            out += snippet
            if rnd.random() < 0.35:
                value = int(rnd.expovariate(1 / 300))
                while True:
                    byte, value = value & 0x7F, value >> 7
                    out.append(byte | 0x80 if value else byte)
                    if not value:
                        break
    return bytes(out[:size])


def main():
    path = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else SIZE
    data = generate(size)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


if __name__ == "__main__":
    main()
