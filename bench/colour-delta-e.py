#!/usr/bin/python3
"""CIE76 colour differences of the eight patches of tests/app/patch-client
in a decoded picture.

  colour-delta-e.py LABEL IMAGE      IMAGE: any picture ffmpeg reads as-is
                                     (PNG, or a JPEG: its full range is honoured)
  colour-delta-e.py LABEL --rgb WxH  packed RGB24 on standard input
  colour-delta-e.py LABEL --values "r,g,b r,g,b ..."  eight samples given

Prints one line: LABEL, the largest and the mean difference, and the
patch colours seen.
"""
import subprocess
import sys

PATCHES = [(0, 0, 0), (255, 255, 255), (128, 128, 128), (255, 0, 0),
           (0, 255, 0), (0, 0, 255), (255, 140, 0), (224, 172, 105)]
NAMES = ["black", "white", "grey", "red", "green", "blue", "FF8C00", "E0AC69"]
COLUMNS, ROWS = 4, 2


def lab(rgb):
    def linear(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(float(c)) for c in rgb)
    x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883

    def f(t):
        return t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116
    return 116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))


def delta_e(a, b):
    return sum((p - q) ** 2 for p, q in zip(lab(a), lab(b))) ** 0.5


def sample(rgb, width, height):
    """Mean colour of the middle half of each patch."""
    seen = []
    for index in range(len(PATCHES)):
        column, row = index % COLUMNS, index // COLUMNS
        x0, x1 = width * column // COLUMNS, width * (column + 1) // COLUMNS
        y0, y1 = height * row // ROWS, height * (row + 1) // ROWS
        qx, qy = (x1 - x0) // 4, (y1 - y0) // 4
        sums, count = [0, 0, 0], 0
        for y in range(y0 + qy, y1 - qy, 2):
            base = (y * width) * 3
            for x in range(x0 + qx, x1 - qx, 2):
                at = base + x * 3
                for c in range(3):
                    sums[c] += rgb[at + c]
                count += 1
        seen.append(tuple(round(s / count) for s in sums))
    return seen


def image_rgb(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", path],
                           check=True, capture_output=True, text=True).stdout.strip().split(",")
    width, height = int(probe[0]), int(probe[1])
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return raw, width, height


def report(label, seen):
    errors = [delta_e(s, t) for s, t in zip(seen, PATCHES)]
    colours = " ".join("%s=%d,%d,%d" % ((n,) + s) for n, s in zip(NAMES, seen))
    print("%-28s max_dE=%5.2f mean_dE=%5.2f %s" % (label, max(errors), sum(errors) / len(errors), colours))


def main():
    label = sys.argv[1]
    if sys.argv[2] == "--rgb":
        width, height = (int(v) for v in sys.argv[3].split("x"))
        raw = sys.stdin.buffer.read()[: width * height * 3]
        seen = sample(raw, width, height)
    elif sys.argv[2] == "--values":
        seen = [tuple(int(c) for c in item.split(",")) for item in sys.argv[3].split()]
    else:
        raw, width, height = image_rgb(sys.argv[2])
        seen = sample(raw, width, height)
    report(label, seen)


if __name__ == "__main__":
    main()
