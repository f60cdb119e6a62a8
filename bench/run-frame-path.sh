#!/bin/sh
# Builds the frame-path benchmark and prints its figures: first with frames
# made in-process, then on a real PipeWire graph (the tests' 60 fps producer ->
# video consumer at fps 10 -> H.264 encoder) inside a private desktop stack.
#
#   bench/run-frame-path.sh [inproc|pipewire|both|threads|floor]   (default both)
#
# threads prints x264's cost per frame by output size and thread count (what
# the encoder's default thread count rests on); floor prints the frame path's
# floor for 1920x1080 -> 1280x720 and 3840x2160 -> 1920x1080.
#
# BUILD_DIR (default build-bench under the repository), FRAMES (200) and
# SECONDS_WINDOW (20) may be set in the environment.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/bench.sh"
build=${BUILD_DIR:-$root/build-bench}
mode=${1:-both}
frames=${FRAMES:-200}
window=${SECONDS_WINDOW:-20}

bench_build "$build" frame_path_bench video_test_producer

bench=$build/bench/frame_path_bench
producer=$build/tests/video/video_test_producer
log=$build/bench/frame-path-events.log

if [ "$mode" = inproc ] || [ "$mode" = both ]; then
  "$bench" inproc --frames "$frames" 2>"$log.inproc"
fi
if [ "$mode" = pipewire ] || [ "$mode" = both ]; then
  [ "$mode" = both ] && echo
  "$root/tests/harness/desktop-harness" run --stack pipewire -- \
    "$bench" pipewire --producer "$producer" --seconds "$window" 2>"$log.pipewire"
fi
if [ "$mode" = threads ]; then
  "$bench" threads --frames "$frames" 2>"$log.threads"
fi
if [ "$mode" = floor ]; then
  "$bench" floor --source 1920x1080 --output 1280x720 --frames "$frames" 2>"$log.floor"
  "$bench" floor --source 3840x2160 --output 1920x1080 --fps 30 --frames "$frames" 2>>"$log.floor"
fi
