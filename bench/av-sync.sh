#!/bin/sh
# A/V offset and drift over SECONDS (default 600) of MPEG-TS capture through
# the real portal with the harness's speaker tone, and the audio path's CPU.
# Usage: bench/av-sync.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorvan_wayland_capture >/dev/null
tests/harness/desktop-harness run --stack portal --audio -- \
  "$(pwd)/bench/av-sync-inner.sh" "$(pwd)/build/app/quorvan_wayland_capture" "$seconds"
