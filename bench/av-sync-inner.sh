#!/bin/sh
# Runs inside a harness desktop with audio (see av-sync.sh): captures MPEG-TS
# with the speaker's tone for SECONDS, then reports A/V offset and drift and
# the audio thread's CPU time.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/bench.sh"
bin=$1
seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/fifo"
cat "$work/fifo" > "$work/av.ts" &
reader=$!
"$bin" --container mpegts --fifo "$work/fifo" --audio-source "$ZEL_HARNESS_SPEAKER.monitor" 2> "$work/events" &
helper=$!
sleep "$seconds"
# CPU of the audio loop thread (capture, AAC encoding, its mux writes) and of
# the whole process, in clock ticks, just before the stop.
audio_ticks=0
for task in /proc/$helper/task/*; do
  if [ "$(cat "$task/comm")" = "zel-audio-loop" ]; then
    audio_ticks=$(cpu_ticks "${task#/proc/}")
  fi
done
total_ticks=$(cpu_ticks "$helper")
kill -TERM "$helper"
wait "$helper"
wait "$reader"
python3 "$(dirname "$0")/av-sync-report.py" "$work/av.ts" "$work/events" "$audio_ticks" "$total_ticks" \
  "$(getconf CLK_TCK)" "$seconds"
