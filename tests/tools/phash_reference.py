#!/usr/bin/env python3
"""An independent computation of the perceptual hash, for checking the C++ one.

Reads binary PGM (P5) and PPM (P6) files with 8-bit samples and prints one line per file:

    <hash text> <margin>

The arithmetic emulates 32-bit floats: every product, sum and quotient is rounded to the nearest
float32 on its own, in the order the hash defines. The margin is the smallest distance of any
value that gets rounded to an integer (grey conversion, resized cells) from a rounding tie
(k + 0.5); a picture whose margin is tiny could hash differently under other float libraries and
should not be used as a fixed expectation.
"""
import base64
import math
import struct
import sys

_PACK = struct.Struct("<f")


def f32(v):
    return _PACK.unpack(_PACK.pack(v))[0]


PI32 = f32(math.pi)
# Luminance weights of the BT.709 primaries with a D65 white point, derived here independently.
def _luma_weights():
    (xr, yr), (xg, yg), (xb, yb), (xw, yw) = (0.64, 0.33), (0.30, 0.60), (0.15, 0.06), (0.3127, 0.3290)
    m = [[xr / yr, xg / yg, xb / yb], [1.0, 1.0, 1.0],
         [(1 - xr - yr) / yr, (1 - xg - yg) / yg, (1 - xb - yb) / yb]]
    w = [xw / yw, 1.0, (1 - xw - yw) / yw]

    def det(a):
        return (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1])
                - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
                + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]))

    d = det(m)
    out = []
    for i in range(3):
        a = [row[:] for row in m]
        for r in range(3):
            a[r][i] = w[r]
        out.append(f32(det(a) / d))
    return out


KR, KG, KB = _luma_weights()


class Margin:
    def __init__(self):
        self.value = 1.0

    def note(self, v):
        frac = v - math.floor(v)
        self.value = min(self.value, abs(frac - 0.5))


def round_half_away(v):
    return math.floor(v + 0.5) if v >= 0 else -math.floor(-v + 0.5)


def to_sample(v, margin):
    v = min(max(v, 0.0), 255.0)
    margin.note(v)
    return int(round_half_away(v))


def sinc(x):
    if x == 0.0:
        return 1.0
    a = f32(x * PI32)
    return f32(f32(math.sin(a)) / a)


def lanczos3(x):
    if abs(x) < 3.0:
        return f32(sinc(x) * sinc(f32(x / f32(3.0))))
    return 0.0


def taps(n, target):
    ratio = f32(f32(n) / f32(target))
    scale = max(f32(1.0), ratio)
    support = f32(f32(3.0) * scale)
    out = []
    for o in range(target):
        centre = f32(f32(o + 0.5) * ratio)
        left = min(max(math.floor(f32(centre - support)), 0), n - 1)
        right = min(math.ceil(f32(centre + support)), n)
        if right <= left:
            right = left + 1
        ws = []
        total = 0.0
        for s in range(left, right):
            w = lanczos3(f32(f32(f32(float(s) - centre) + 0.5) / scale))
            ws.append(w)
            total = f32(total + w)
        out.append((left, [f32(w / total) for w in ws]))
    return out


def grey(width, height, channels, data, margin):
    if channels == 1:
        return list(data)
    out = []
    for i in range(width * height):
        r, g, b = (f32(f32(c) / f32(255.0)) for c in data[i * 3:i * 3 + 3])
        luma = f32(f32(f32(KR * r) + f32(KG * g)) + f32(KB * b))
        out.append(to_sample(f32(f32(255.0) * luma), margin))
    return out


def resize5(width, height, pixels, margin):
    if width == 5 and height == 5:
        return pixels
    vt = taps(height, 5)
    ht = taps(width, 5)
    rows = [[0.0] * width for _ in range(5)]
    for x in range(width):
        for o, (left, ws) in enumerate(vt):
            acc = 0.0
            for i, w in enumerate(ws):
                acc = f32(acc + f32(float(pixels[(left + i) * width + x]) * w))
            rows[o][x] = acc
    out = []
    for y in range(5):
        for left, ws in ht:
            acc = 0.0
            for i, w in enumerate(ws):
                acc = f32(acc + f32(rows[y][left + i] * w))
            out.append(to_sample(acc, margin))
    return out


def hash_bits(g):
    bits = []
    for y in range(5):
        for x in range(4):
            bits.append(g[y * 5 + x] < g[y * 5 + x + 1])
    for x in range(5):
        for y in range(4):
            bits.append(g[y * 5 + x] < g[(y + 1) * 5 + x])
    out = bytearray(5)
    for k, bit in enumerate(bits):
        if bit:
            out[k // 8] |= 0x80 >> (k % 8)
    return bytes(out)


def read_netpbm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if maxval != 255 or magic not in (b"P5", b"P6"):
        raise ValueError(f"{path}: only 8-bit P5 and P6 are read")
    channels = 1 if magic == b"P5" else 3
    return width, height, channels, data[pos:pos + width * height * channels]


def main(paths):
    for path in paths:
        width, height, channels, data = read_netpbm(path)
        margin = Margin()
        g = resize5(width, height, grey(width, height, channels, data, margin), margin)
        text = base64.b64encode(hash_bits(g)).decode().rstrip("=")
        print(f"{text} {margin.value:.6f}")


if __name__ == "__main__":
    main(sys.argv[1:])
