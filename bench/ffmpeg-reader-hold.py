#!/usr/bin/python3
"""What the low-delay ffmpeg reader of the glass-to-decoded benchmark adds by
itself, away from any desktop: an H.264 stream made like the helper's
(libx264 baseline, zerolatency, an access unit delimiter in front of every
frame) is fed to the reader one access unit at a time, a fixed gap apart,
and the time from each write to the reader's output of that frame is noted.

Two framings of the same access units: "leading" (each write is one access
unit, delimiter first: a parser sees a frame end only when the next one
begins) and "trailing" (the helper's raw form: each write ends with the next
access unit's delimiter). Two readers: "copy" (demuxer and parser only,
-c:v copy; a packet is told by its size) and "decode" (the benchmark's
reader; a frame is told by its MD5 against a decode of the whole file).

  ffmpeg-reader-hold.py [--gap-ms 100] [--frames 80]

Prints the median and max latency per framing and reader, in ms and in
gaps. Figures only; nothing is asserted.
"""
import argparse
import statistics
import subprocess
import tempfile
import threading
import time
import os

READER = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay",
          "-probesize", "32", "-analyzeduration", "0", "-threads", "1", "-f", "h264", "-i", "pipe:0"]
DELIMITER = b"\x00\x00\x00\x01\x09"
TRAILING_DELIMITER = DELIMITER + b"\xf0"


def make_stream(path, frames):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                    "-frames:v", str(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                    "-tune", "zerolatency", "-profile:v", "baseline",
                    "-x264-params", "aud=1:repeat-headers=1:keyint=20", "-f", "h264", path], check=True)
    data = open(path, "rb").read()
    starts = []
    at = data.find(DELIMITER)
    while at >= 0:
        starts.append(at)
        at = data.find(DELIMITER, at + 1)
    starts.append(len(data))
    return [data[starts[k]:starts[k + 1]] for k in range(len(starts) - 1)]


def reference_md5s(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-f", "framemd5", "-"],
                         capture_output=True, text=True, check=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if not line.startswith("#")]


def writes_for(units, framing):
    if framing == "leading":
        return list(units)
    last = len(units) - 1
    return [(unit if k == 0 else unit[len(TRAILING_DELIMITER):]) + (TRAILING_DELIMITER if k < last else b"")
            for k, unit in enumerate(units)]


def run(units, framing, reader, gap, references):
    output = ["-c:v", "copy"] if reader == "copy" else []
    process = subprocess.Popen(READER + output + ["-f", "framemd5", "-flush_packets", "1", "pipe:1"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    seen = []  # (time, size, md5)

    def read():
        for line in process.stdout:
            line = line.decode()
            if not line.startswith("#"):
                fields = [f.strip() for f in line.split(",")]
                seen.append((time.monotonic(), int(fields[4]), fields[5]))

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    written = []
    for chunk in writes_for(units, framing):
        process.stdin.write(chunk)
        process.stdin.flush()
        written.append(time.monotonic())
        time.sleep(gap)
    process.stdin.close()
    process.wait()
    thread.join(timeout=5)
    latencies = []
    for at, size, md5 in seen:
        if reader == "copy":
            matches = [k for k, unit in enumerate(units) if len(unit) == size]
        else:
            matches = [k for k, ref in enumerate(references) if ref == md5]
        if len(matches) == 1:
            latencies.append(1000 * (at - written[matches[0]]))
    return latencies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gap-ms", type=float, default=100)
    parser.add_argument("--frames", type=int, default=80)
    args = parser.parse_args()
    gap = args.gap_ms / 1000
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "stream.h264")
        units = make_stream(path, args.frames)
        references = reference_md5s(path)
        for framing in ("leading", "trailing"):
            for reader in ("copy", "decode"):
                latencies = run(units, framing, reader, gap, references)
                if not latencies:
                    print("%-8s %-6s no frame matched" % (framing, reader))
                    continue
                median = statistics.median(latencies)
                print("%-8s %-6s median %6.1f ms (%.2f gaps)  max %6.1f ms  (%d frames)" % (
                    framing, reader, median, median / args.gap_ms, max(latencies), len(latencies)), flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
