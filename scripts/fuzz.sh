#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-
# behaviour sanitizers, in build-fuzz) and runs each one for SECONDS (default
# 600) from its seed corpus, FUZZ_JOBS targets side by side (default 1).
# Prints the executions of every target. A crash, a leak, a sanitizer report
# or a failed check fails the script; the input that did it is kept under
# build-fuzz/findings/TARGET/ and the log beside it.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-"cli event_log token_load token_roundtrip dbus_replies ts_muxer encoder_intake"}
parallel=${FUZZ_JOBS:-1}

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"

results=build-fuzz/findings
mkdir -p "$results"

# Runs one target; its result goes into $results/TARGET.status.
run_target() {
  target=$1
  work=build-fuzz/fuzz-work/$target  # grows over runs; the seeds stay as committed
  out=$results/$target
  rm -rf "$out" && mkdir -p "$work" "$out"
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/" \
    "$work" "fuzz/corpus/$target" >"$out/log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -n 1)
  echo "$status ${runs:-?}" >"$results/$target.status"
}

pending=""
for target in $targets; do
  [ -x "build-fuzz/fuzz/fuzz_$target" ] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
  run_target "$target" &
  pending="$pending $!"
  if [ "$(echo $pending | wc -w)" -ge "$parallel" ]; then
    for pid in $pending; do wait "$pid" || true; done
    pending=""
  fi
done
for pid in $pending; do wait "$pid" || true; done

failed=0
for target in $targets; do
  read -r status runs <"$results/$target.status"
  if [ "$status" -eq 0 ]; then
    echo "fuzz.sh: $target: $runs executions in ${seconds}s, clean"
  else
    echo "fuzz.sh: $target: FAILED (status $status) after $runs executions; see $results/$target/" >&2
    grep -E 'ERROR|SUMMARY|deadly|Test unit written' "$results/$target/log" | head -n 5 >&2 || true
    failed=1
  fi
done
exit "$failed"
