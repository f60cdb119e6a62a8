#!/bin/sh
# Change on the screen -> frame callback, today's consumer against this one's,
# alternating in one run on a 1920x1080 Mutter monitor: a fullscreen client
# flips half the screen between black and white at irregular times, on an
# otherwise still screen and beside a block that keeps moving, and
# glass_latency_bench (a paced consumer) reports when each new colour reaches
# its frame callback.
# Usage: bench/capture-glass.sh BASE_BUILD [SECONDS] [ROUNDS]
#   BASE_BUILD: a build directory of the code to compare with, holding
#   bench/glass_latency_bench (build the target there first).
# BUILD_DIR (default build-bench under the repository) may be set.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/bench.sh"
base=$1
seconds=${2:-20}
rounds=${3:-3}
build=${BUILD_DIR:-$root/build-bench}
bench_build "$build" glass_latency_bench
ZEL_HARNESS_MUTTER_MONITOR=1920x1080 "$root/tests/harness/desktop-harness" run --stack mutter --no-motion -- \
  "$root/bench/capture-inner.sh" glass "$base/bench/glass_latency_bench" "$build/bench/glass_latency_bench" \
  "$seconds" "$rounds"
