#!/bin/sh
# Busy-screen quality at the cap and the cost of a still one, on the very
# same pictures for every build: records SECONDS of the moving client, of
# the scrolling-text client and of the bare desktop from a real 1280x720
# Mutter monitor at 10 fps (pipewiresrc), encodes each recording with every
# rate_control_bench given, and prints bytes per second, the busiest second
# (any 10 consecutive packets), CPU per frame, the luma PSNR of the decoded
# stream against the recording, and the bytes and CPU of 100 repeats of the
# last picture.
# Usage: bench/rate-control-psnr.sh SECONDS "LABEL=RATE_CONTROL_BENCH [--min-quantiser Q]" ...
#   e.g. bench/rate-control-psnr.sh 10 before=/tmp/base/build/bench/rate_control_bench \
#                                      after=build/bench/rate_control_bench
# RECORDINGS=DIR keeps the recordings there, and reuses those it finds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/bench.sh"
[ $# -ge 2 ] || { echo "usage: $0 SECONDS LABEL=BENCH..." >&2; exit 2; }
screens="motion scroll idle"
rec=${RECORDINGS:-}
missing=
for screen in $screens; do [ -n "$rec" ] && [ -s "$rec/$screen.bgrx" ] || missing=yes; done
if [ -n "$missing" ] && [ -z "${ZEL_HARNESS_DIR:-}" ]; then
  exec "$root/tests/harness/desktop-harness" run --stack mutter -- "$0" "$@"
fi
seconds=$1
shift
work=$(mktemp -d)
[ -n "$rec" ] || rec=$work
mkdir -p "$rec"
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT

record() {  # NAME: SECONDS of the screen as BGRx at 10 fps
  timeout -s INT "$((seconds + 2))" gst-launch-1.0 -q -e pipewiresrc path="$node" do-timestamp=true \
    ! 'video/x-raw,format=BGRx,width=1280,height=720' ! videorate ! 'video/x-raw,framerate=10/1' \
    ! filesink location="$rec/$1.bgrx" >/dev/null 2>&1 || true
}

if [ -n "$missing" ]; then
  record_motion_then_scroll
  sleep 1
  # A still screen sends one frame: the recording is that frame, repeated.
  record idle
  "$ZEL_HARNESS" motion --dir "$ZEL_HARNESS_DIR" start
fi

for screen in $screens; do
  frames=$(($(stat -c %s "$rec/$screen.bgrx") / (1280 * 720 * 4)))
  for pair in "$@"; do
    label=${pair%%=*}
    bench=${pair#*=}
    figures=$($bench --source "$rec/$screen.bgrx" --size 1280x720 --repeats 100 --out "$work/$label.h264" 2>/dev/null)
    psnr=$(ffmpeg -nostdin -f rawvideo -pix_fmt bgr0 -s 1280x720 -r 10 -i "$rec/$screen.bgrx" -i "$work/$label.h264" \
      -lavfi "[0:v]format=yuv420p[ref];[1:v][ref]psnr=shortest=1" -f null - 2>&1 | sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p')
    echo "$screen $label frames=$frames luma_psnr=$psnr $(echo "$figures" | tr '\n' ' ')"
  done
done
