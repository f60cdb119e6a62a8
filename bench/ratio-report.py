#!/usr/bin/env python3
"""Prints the runs of capture-inner.sh's ratio mode, their medians and the
ratios of each helper's medians to GStreamer's. Input: one line a run of
side=... round=... cpu=... wall=... hwm=... pss=... dirty=... fps=...
(memory in KiB, CPU in seconds)."""
import statistics
import sys

rows = {}
for line in open(sys.argv[1]):
    f = dict(kv.split("=", 1) for kv in line.split())
    share = float(f["cpu"]) / float(f["wall"])
    fps = float(f["fps"])
    row = {
        "cpu": share,
        "fps": fps,
        "ms": 1000 * share / fps if fps > 0 else float("nan"),
        "dirty": int(f["dirty"]) / 1024,
        "pss": int(f["pss"]) / 1024,
        "hwm": int(f["hwm"]) / 1024,
        "libs": int(f.get("libs", 0)),
        "libpss": int(f.get("libpss", 0)) / 1024,
    }
    print("  round %s %-9s cpu %.3f, %.2f frames/s, %.2f ms CPU a frame, Private_Dirty %.1f MB, Pss %.1f MB,"
          " VmHWM %.1f MB, %d shared objects (Pss %.1f MB)" % (
              f["round"], f["side"], row["cpu"], row["fps"], row["ms"], row["dirty"], row["pss"], row["hwm"],
              row["libs"], row["libpss"]))
    rows.setdefault(f["side"], []).append(row)

median = {side: {k: statistics.median(r[k] for r in runs) for k in runs[0]} for side, runs in rows.items()}
gst = median.get("gstreamer")
for side in ("A", "B", "C", "gstreamer"):
    m = median.get(side)
    if m is None:
        continue
    line = ("  median %-9s cpu %.3f, %.2f frames/s, %.2f ms a frame, Private_Dirty %.1f MB, Pss %.1f MB, VmHWM %.1f MB,"
            " %d shared objects (Pss %.1f MB)" % (side, m["cpu"], m["fps"], m["ms"], m["dirty"], m["pss"], m["hwm"],
                                                  m["libs"], m["libpss"]))
    if gst is not None and side != "gstreamer" and gst["cpu"] > 0 and gst["dirty"] > 0:
        line += "; / GStreamer: cpu %.2f, per frame %.2f, Private_Dirty %.2f, Pss %.2f, VmHWM %.2f" % (
            m["cpu"] / gst["cpu"], m["ms"] / gst["ms"], m["dirty"] / gst["dirty"], m["pss"] / gst["pss"],
            m["hwm"] / gst["hwm"])
    print(line)
