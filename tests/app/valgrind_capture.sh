#!/bin/sh
# One short capture from the real Mutter under valgrind's memcheck: a FIFO
# reader, a JPEG snapshot, then SIGTERM. Fails on any invalid access or
# definite leak (and on a run that did not stream or stop cleanly). Runs
# inside the desktop harness:
#
#   desktop-harness run --stack mutter --audio -- valgrind_capture.sh PROGRAM SECONDS
#
# MPEG-TS with the speaker's audio: two PipeWire streams whose buffers keep
# coming until the stop, so that work their loops still hold at the stop
# shows. The system libraries need no suppressions here (PipeWire, FFmpeg,
# sd-bus, libx264 run clean); should one ever be needed, it goes into a file
# of its own with the reason beside each entry.
set -eu
program=$1
seconds=$2

dir=$(mktemp -d)
reader=
helper=
cleanup() {
  [ -n "$helper" ] && kill -KILL "$helper" 2>/dev/null
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "valgrind_capture: $*" >&2
  echo "--- the helper's standard error ---" >&2
  grep -v '^{"level":"debug"' "$dir/stderr" | tail -n 40 >&2 || true
  echo "--- valgrind ---" >&2
  cat "$dir/valgrind.log" >&2 || true
  exit 1
}

mkfifo "$dir/video.fifo"
cat "$dir/video.fifo" >"$dir/capture.ts" &
reader=$!

# Status 99 means valgrind found an error; leaks of the "definite" kind count
# as errors, the "possible" ones of libraries' caches do not.
XDG_CURRENT_DESKTOP=GNOME valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite --track-origins=no \
  --num-callers=30 --log-file="$dir/valgrind.log" \
  "$program" --fifo "$dir/video.fifo" --snapshot-path "$dir/screen.jpg" \
  --fps 10 --width 640 --height 360 --container mpegts --audio-source "$ZEL_HARNESS_SPEAKER.monitor" \
  2>"$dir/stderr" &
helper=$!

# Everything is several times slower under valgrind: the handshake included.
waited=0
until grep -q '"event":"capture.streaming"' "$dir/stderr"; do
  kill -0 "$helper" 2>/dev/null || fail "the helper ended before it streamed"
  [ "$waited" -lt 600 ] || fail "no capture.streaming within 60 s"
  sleep 0.1
  waited=$((waited + 1))
done
sleep "$seconds"
kill -TERM "$helper"
status=0
wait "$helper" || status=$?
helper=
wait "$reader" || true
reader=

[ "$status" -ne 99 ] || fail "memcheck found errors"
[ "$status" -eq 0 ] || fail "the helper exited with status $status, not 0"
grep -q '"event":"capture.stopped"' "$dir/stderr" || fail "no capture.stopped"
[ -s "$dir/screen.jpg" ] || fail "no snapshot was written"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$dir/capture.ts" | head -n 1 | tr -cd 0-9)
[ "${frames:-0}" -ge 10 ] || fail "the reader got ${frames:-no} decodable frames"
grep -E "ERROR SUMMARY|definitely lost" "$dir/valgrind.log" | sed 's/^==[0-9]*== //'
echo "valgrind_capture: $frames frames decoded, status 0, no memcheck errors"
