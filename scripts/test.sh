#!/bin/sh
# Installs every dependency, builds the helper and runs every test: the unit
# tests, the tests against real desktop peers (which the harness starts in a
# private runtime directory), and the unit tests again under the address and
# undefined-behaviour sanitizers.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -L unit -j "$jobs"
# Each peer test brings up its own desktop; two at a time keeps them fast.
ctest --test-dir build --output-on-failure -L peer -j 2

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -L unit -j "$jobs"

echo "test.sh: all tests passed"
