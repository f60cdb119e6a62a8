# Shell pieces that several bench scripts share. Source it after setting
# root (the source tree) and, for the functions that keep files, work (a
# scratch directory of the script's own):
#   root=$(cd "$(dirname "$0")/.." && pwd)
#   . "$root/bench/lib/bench.sh"

# bench_build BUILD TARGET...: the targets in BUILD, an optimised build with
# debug symbols and no sanitizers, so that the figures are those of the
# shipped code.
bench_build() {
  bench_build_dir=$1
  shift
  cmake -S "$root" -B "$bench_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=OFF >/dev/null
  cmake --build "$bench_build_dir" -j 4 --target "$@" >/dev/null
}

# cpu_ticks PID (or PID/task/TID): user and system CPU so far, in clock ticks
# (getconf CLK_TCK of them a second).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# kib FILE FIELD: N of the line "FIELD: N kB" (/proc/PID/status for VmHWM,
# /proc/PID/smaps_rollup for Pss and Private_Dirty).
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "$1"; }

# open_node: keeps a Mutter screen cast of the first monitor open (fd 9)
# and sets node (its PipeWire node id) and holder; close_node ends it.
open_node() {
  rm -f "$work/hold" "$work/node"
  mkfifo "$work/hold"
  /usr/bin/python3 "$root/bench/mutter-node.py" <"$work/hold" >"$work/node" &
  holder=$!
  exec 9>"$work/hold"
  while [ ! -s "$work/node" ]; do sleep 0.05; done
  node=$(cat "$work/node")
}
close_node() {
  exec 9>&-
  wait "$holder" || true
  holder=
}

# start_scroll_client: bench/scroll-client's scrolling text, once it has
# drawn and settled; sets scroller.
start_scroll_client() {
  GDK_BACKEND=wayland "$root/bench/scroll-client" >"$work/scroll.log" 2>&1 &
  scroller=$!
  for _ in $(seq 100); do grep -q drawn "$work/scroll.log" && break; sleep 0.1; done
  sleep 1
}

# With the caller's own `record NAME`: the moving client, then scrolling text
# with the moving client stopped. Leaves the moving client stopped, so that a
# caller can record the still screen next; `motion start` brings it back.
record_motion_then_scroll() {
  open_node
  record motion
  "$ZEL_HARNESS" motion --dir "$ZEL_HARNESS_DIR" stop
  start_scroll_client
  record scroll
  kill "$scroller"
}
