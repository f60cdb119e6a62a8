#!/bin/sh
# Runs inside a harness desktop (see capture.sh): start-up time to
# capture.streaming, and CPU and peak RSS over a capture, for the helper and,
# on Mutter, for a GStreamer pipeline doing the same job.
set -eu
bin=$1
seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

echo "== $ZEL_HARNESS_STACK: exec to capture.streaming (5 runs, seconds)"
for i in 1 2 3 4 5; do
  rm -f "$work/events"
  start=$(now)
  "$bin" 2> "$work/events" &
  pid=$!
  while ! grep -q '"capture.streaming"' "$work/events" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "helper ended early"; cat "$work/events"; exit 1; }
    sleep 0.01
  done
  streaming=$(grep '"capture.streaming"' "$work/events" | sed 's/.*"ts":\([0-9.]*\).*/\1/')
  kill -TERM "$pid"; wait "$pid" || true
  awk -v a="$streaming" -v b="$start" -v i="$i" 'BEGIN { printf "  run %d: %.3f\n", i, a - b }'
done

echo "== $ZEL_HARNESS_STACK: helper, ${seconds} s at 1280x720 10 fps into a FIFO"
mkfifo "$work/fifo"
cat "$work/fifo" > /dev/null &
reader=$!
/usr/bin/time -f "  cpu user %U s, sys %S s, peak rss %M KiB" \
  timeout -s TERM "$seconds" "$bin" --fifo "$work/fifo" --fps 10 --width 1280 --height 720 2> "$work/events" || true
grep -E '^  cpu' "$work/events" || tail -n 3 "$work/events"
wait "$reader" || true
grep '"capture.stats"' "$work/events" | tail -n 1 | sed 's/^/  last stats: /'

if [ "$ZEL_HARNESS_STACK" = mutter ]; then
  echo "== mutter: GStreamer pipewiresrc ! videorate ! videoscale ! videoconvert ! x264enc, ${seconds} s"
  mkfifo "$work/hold"
  /usr/bin/python3 "$(dirname "$0")/mutter-node.py" < "$work/hold" > "$work/node" &
  holder=$!
  exec 9> "$work/hold"
  while [ ! -s "$work/node" ]; do sleep 0.05; done
  node=$(cat "$work/node")
  /usr/bin/time -f "  cpu user %U s, sys %S s, peak rss %M KiB" \
    timeout -s INT "$seconds" gst-launch-1.0 -q pipewiresrc path="$node" do-timestamp=true \
      ! 'video/x-raw,format=BGRx' ! videorate ! 'video/x-raw,framerate=10/1' \
      ! videoscale ! 'video/x-raw,width=1280,height=720' ! videoconvert ! 'video/x-raw,format=I420' \
      ! x264enc speed-preset=ultrafast tune=zerolatency bitrate=1200 key-int-max=20 \
      ! fakesink 2> "$work/gst" || true
  grep -E '^  cpu' "$work/gst" || tail -n 5 "$work/gst"
  exec 9>&-
  wait "$holder" || true
fi
