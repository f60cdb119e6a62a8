#!/bin/sh
# Capture benchmark: start-up time on each backend, and the helper's CPU and
# peak RSS over SECONDS (default 60) of capture beside a GStreamer pipeline.
# Usage: bench/capture.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorvan_wayland_capture >/dev/null
bin=$(pwd)/build/app/quorvan_wayland_capture
for stack in portal mutter; do
  tests/harness/desktop-harness run --stack "$stack" -- "$(pwd)/bench/capture-inner.sh" "$bin" "$seconds"
done
