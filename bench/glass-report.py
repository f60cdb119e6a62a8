#!/usr/bin/python3
"""Pairs glass-flip-client.py's paint times with glass_latency_bench's colour
changes: for each flip, the time to the first delivered frame of the new
colour. Usage: glass-report.py FLIPS CHANGES; prints one line of figures."""
import statistics
import sys


def read(path):
    rows = []
    for line in open(path):
        parts = line.split()
        if len(parts) == 2:
            rows.append((float(parts[0]), int(parts[1])))
    return rows


flips = read(sys.argv[1])
changes = read(sys.argv[2])
latencies = []
if changes:
    flips = [f for f in flips if f[0] > changes[0][0]]  # from the first delivered frame on
for i, (t, colour) in enumerate(flips[:-1]):
    following = flips[i + 1][0]
    hit = next((c for c in changes if c[0] >= t and c[1] == colour), None)
    if hit is not None and hit[0] < following + 1.0:
        latencies.append(1000 * (hit[0] - t))
if not latencies:
    print("no flips matched")
    sys.exit(0)
latencies.sort()
p95 = latencies[min(len(latencies) - 1, int(0.95 * (len(latencies) - 1) + 0.5))]
print("flips=%d median_ms=%.1f p95_ms=%.1f max_ms=%.1f" %
      (len(latencies), statistics.median(latencies), p95, latencies[-1]))
