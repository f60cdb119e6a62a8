#!/bin/sh
# Runs inside the harness desktop: captures SECONDS seconds into OUT_DIR the
# way a supervisor would (reader on the FIFO, SIGTERM to stop).
set -eu
out=$1
seconds=$2
bin="$(cd "$(dirname "$0")/.." && pwd)/build/app/quorvan_wayland_capture"
fifo="$out/video.fifo"
rm -f "$fifo"
mkfifo -m 0600 "$fifo"

cat "$fifo" > "$out/capture.h264" &
reader=$!
"$bin" --fifo "$fifo" --snapshot-path "$out/snapshot.jpg" --fps 10 2> "$out/events.jsonl" &
helper=$!
sleep "$seconds"
kill -TERM "$helper"
status=0
wait "$helper" || status=$?
wait "$reader" || true
rm -f "$fifo"
grep -E '"event":"(capture\.(streaming|stats|stopped)|helper\.exiting)"' "$out/events.jsonl" || true
exit "$status"
