#!/bin/sh
# Glass-to-decoded latency on the real desktops: the helper beside the
# GStreamer pipeline (Mutter only: it needs a screen cast of its own), raw
# Annex-B and MPEG-TS, at each rate asked for, end to end and in stages
# (painted, dequeued, x264 called, encoded, written, delimited, decoded).
# See glass_to_decoded.py. The stages need root (uprobes through
# perf_event_open).
# Usage: bench/glass-to-decoded.sh [FPS[,FPS...]] [STACKS]
#   (default 30 and "mutter portal"); FLIPS and ROUNDS may be set
#   (default 12 and 2), FLIP (tick or immediate, see flip-client.py),
#   VARIANTS (default staged,plain; relay adds runs with the relay and
#   without the probes) and BASELINE, an earlier build of the helper to
#   measure in the same turns. READERS (default ffmpeg) adds readers:
#   ffmpeg-noparse, c-reader (examples/low_delay_reader, built here),
#   ffplay, ffplay-noparse, mpv, mpv-noparse (mpv: a bench-only package).
#   BUILD_DIR (default build-bench) may be set.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
fps=${1:-30}
stacks=${2:-mutter portal}
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j 4 --target quorvan_wayland_capture low_delay_reader >/dev/null
for stack in $stacks; do
  "$root/tests/harness/desktop-harness" run --stack "$stack" --no-motion -- \
    /usr/bin/python3 "$root/bench/glass_to_decoded.py" --bin "$build/app/quorvan_wayland_capture" \
    --fps "$fps" --flips "${FLIPS:-12}" --rounds "${ROUNDS:-2}" --flip "${FLIP:-tick}" \
    --variants "${VARIANTS:-staged,plain}" ${BASELINE:+--baseline "$BASELINE"} \
    --readers "${READERS:-ffmpeg}" --c-reader "$build/examples/low_delay_reader"
done
