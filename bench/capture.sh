#!/bin/sh
# Capture benchmark, all in one run so that the ratios compare like with like
# on a shared machine:
#   - start-up time to capture.streaming on each backend;
#   - on a real Mutter monitor of 1280x720 and of 1920x1080 with the moving
#     client, 1280x720 at 10 fps out: the helper beside the GStreamer pipeline
#     pipewiresrc ! videorate ! videoscale ! videoconvert ! x264enc
#     (ultrafast, zerolatency): CPU ratio, ms of CPU per delivered frame
#     beside the floor (frame_path_bench floor, when it has that mode),
#     VmHWM and Pss, and the latency from frame to FIFO write;
#   - a 3840x2160 monitor captured to 1920x1080 at 30 fps: fps out, missed
#     pacer ticks, CPU share of a core;
#   - the whole desktop on each stack (a 1920x1080 output with the moving
#     client, 1280x720 at 10 and 30 fps out): CPU of the helper or the
#     GStreamer pipeline, the compositor, the portal backend and PipeWire,
#     with frames received and sent by the helper; helper A (BASE_BIN, the
#     code to compare with; by default this build again), helper B (this
#     build) and GStreamer alternate, ROUNDS times (default 3);
#   - ratio: the cases of RATIO_CASES (MONITOR:OUT:FPS[,FPS...][:still]
#     each; by default 1920x1080 and 1280x720 to 1280x720 at 10 and 30 fps,
#     2560x1440 to 1280x720 at 10 fps, 3840x2160 as it is at 30 fps, all on
#     the moving client, and a still 1280x720 screen at 10 fps): helper A
#     (BASE_BIN), helper B (this build), helper C (THIRD_BIN, if set) and the
#     GStreamer pipeline pipewiresrc ! videorate ! videoconvert ! videoscale !
#     x264enc (ultrafast, zerolatency) in turns, ROUNDS times: CPU, frames out
#     per second and CPU per frame out, Private_Dirty, Pss, VmHWM, the
#     medians and their ratios to GStreamer's.
#   - psnr: bench/scaling.sh on 20 frames of each screen, with this build's
#     rate_control_bench and BASE_RATE_BENCH (another build's, if set).
# Usage: bench/capture.sh [SECONDS]   (default 30 per measurement)
# BUILD_DIR (default build-bench under the repository) may be set, and PARTS
# (default "startup compare 4k desktop") picks the measurements; STACKS and
# DESKTOP_FPS narrow the desktop part.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/bench.sh"
seconds=${1:-30}
build=${BUILD_DIR:-$root/build-bench}
bench_build "$build" quorvan_wayland_capture capture_latency_bench frame_path_bench
bin=$build/app/quorvan_wayland_capture
harness=$root/tests/harness/desktop-harness
inner=$root/bench/capture-inner.sh

parts=${PARTS:-startup compare 4k desktop}
for part in $parts; do
  case "$part" in
  startup)
    "$harness" run --stack portal -- "$inner" startup "$bin"
    "$harness" run --stack mutter -- "$inner" startup "$bin"
    ;;
  compare)
    for monitor in 1280x720 1920x1080; do
      ZEL_HARNESS_MUTTER_MONITOR=$monitor "$harness" run --stack mutter -- \
        "$inner" compare "$bin" "$build" "$seconds" "$monitor"
    done
    ;;
  4k)
    ZEL_HARNESS_MUTTER_MONITOR=3840x2160 "$harness" run --stack mutter -- "$inner" 4k "$bin" "$seconds"
    ;;
  ratio)
    for case in ${RATIO_CASES:-1920x1080:1280x720:10,30 1280x720:1280x720:10,30 2560x1440:1280x720:10 \
      3840x2160:3840x2160:30 1280x720:1280x720:10:still}; do
      monitor=${case%%:*}
      out=$(echo "$case" | cut -d: -f2)
      rates=$(echo "$case" | cut -d: -f3 | tr , ' ')
      scene=$(echo "$case" | cut -d: -f4)
      # shellcheck disable=SC2086
      RATIO_BIN_C=${THIRD_BIN:-} RATIO_SCENE=${scene:-motion} ZEL_HARNESS_MUTTER_MONITOR=$monitor "$harness" run --stack mutter -- "$inner" ratio \
        "${BASE_BIN:-$bin}" "$bin" "$seconds" "${ROUNDS:-3}" "$out" $rates
    done
    ;;
  psnr)
    # The encoded picture of this build (and of BASE_RATE_BENCH, another
    # build's rate_control_bench) against a Lanczos scaling of the same frames.
    cmake --build "$build" -j 4 --target scaler_bench rate_control_bench >/dev/null
    BUILD_DIR=$build "$root/bench/scaling.sh" 20 ${BASE_RATE_BENCH:+"base=$BASE_RATE_BENCH"} \
      "this=$build/bench/rate_control_bench"
    ;;
  desktop)
    for stack in ${STACKS:-mutter portal}; do
      ZEL_HARNESS_MUTTER_MONITOR=1920x1080 "$harness" run --stack "$stack" -- \
        "$inner" desktop "${BASE_BIN:-$bin}" "$bin" "$seconds" "${ROUNDS:-3}"
    done
    ;;
  *)
    echo "unknown part $part" >&2
    exit 2
    ;;
  esac
done
