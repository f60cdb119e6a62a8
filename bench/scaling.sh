#!/bin/sh
# The conversion and scaling candidates of scaler_bench on the very same
# frames of a real 1920x1080 Mutter monitor (the moving client, then the
# scrolling text client), to 1280x720: CPU ms per frame and PSNR against a
# Lanczos reference of the same frames; then, for every rate_control_bench
# given (this build's and another's, for instance), the same frames encoded
# at 1280x720 10 fps: the PSNR of the decoded stream against that reference
# scaling, bytes per second and CPU per frame.
# Usage: bench/scaling.sh [FRAMES [LABEL=RATE_CONTROL_BENCH...]]   (default 20
#        frames of each screen)
# BUILD_DIR (default build-bench) may be set; RECORDINGS=DIR keeps the
# recordings there and reuses those it finds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/bench.sh"
frames=${1:-20}
[ $# -gt 0 ] && shift
rec=${RECORDINGS:-}
if [ -z "${ZEL_HARNESS_DIR:-}" ] && { [ -z "$rec" ] || [ ! -s "$rec/scroll.bgrx" ]; }; then
  build=${BUILD_DIR:-$root/build-bench}
  bench_build "$build" scaler_bench rate_control_bench
  BUILD_DIR=$build ZEL_HARNESS_MUTTER_MONITOR=1920x1080 exec "$root/tests/harness/desktop-harness" run --stack mutter \
    -- "$0" "$frames" "$@"
fi
build=${BUILD_DIR:-$root/build-bench}
work=$(mktemp -d)
[ -n "$rec" ] || rec=$work
mkdir -p "$rec"
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT

record() {  # NAME: $frames frames of the screen as BGRx at 10 fps
  gst-launch-1.0 -q pipewiresrc path="$node" do-timestamp=true num-buffers=$((frames * 3)) \
    ! 'video/x-raw,format=BGRx,width=1920,height=1080' ! videorate ! 'video/x-raw,framerate=10/1' \
    ! identity eos-after="$frames" ! filesink location="$rec/$1.bgrx" >/dev/null 2>&1 || true
}

if [ ! -s "$rec/scroll.bgrx" ]; then
  record_motion_then_scroll
  "$ZEL_HARNESS" motion --dir "$ZEL_HARNESS_DIR" start
fi
for screen in motion scroll; do
  echo "== $screen"
  "$build/bench/scaler_bench" --source "$rec/$screen.bgrx" --input 1920x1080 --output 1280x720 --rounds 3
  for pair in "$@"; do
    label=${pair%%=*}
    bench=${pair#*=}
    figures=$($bench --source "$rec/$screen.bgrx" --input 1920x1080 --size 1280x720 --out "$work/$label.h264" \
      2>/dev/null | tr '\n' ' ')
    psnr=$(ffmpeg -nostdin -f rawvideo -pix_fmt bgr0 -s 1920x1080 -r 10 -i "$rec/$screen.bgrx" -i "$work/$label.h264" \
      -lavfi "[0:v]scale=1280:720:flags=lanczos+accurate_rnd+full_chroma_inp,format=yuv420p[ref];[1:v][ref]psnr=shortest=1" \
      -f null - 2>&1 | sed -n 's/.*PSNR \(y:[0-9.inf]* u:[0-9.inf]* v:[0-9.inf]*\) average:\([0-9.inf]*\).*/\1 all:\2/p')
    echo "  encoded $label: $psnr; $figures"
  done
done
