#!/bin/sh
# The main job: installs and builds if needed, then runs the helper's
# self-tests on this machine.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorvan_wayland_capture
status=0
for target in token-store av-clock; do
  ./build/app/quorvan_wayland_capture --self-test "$target" || status=$?
done
exit "$status"
