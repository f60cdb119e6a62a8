#!/bin/sh
# Runs inside a harness desktop (see capture.sh). Modes:
#   startup BIN                      exec to capture.streaming, 5 runs
#   compare BIN BUILD SECONDS WxH    helper beside GStreamer on the same
#                                    monitor, 1280x720 10 fps out: CPU, ms of
#                                    CPU per delivered frame and the floor,
#                                    VmHWM, Pss; then the latency bench
#   4k BIN SECONDS                   the monitor -> 1920x1080 at 30 fps: fps
#                                    out, missed pacer ticks, share of a core
#   desktop BIN_A BIN_B SECONDS ROUNDS
#                                    the whole desktop's CPU (helper or
#                                    GStreamer, compositor, portal backend,
#                                    PipeWire) on a 1920x1080 output,
#                                    1280x720 at 10 and 30 fps out: helper A,
#                                    helper B and GStreamer alternating
#                                    (DESKTOP_FPS: other rates out)
#   ratio BIN_A BIN_B SECONDS ROUNDS OUT FPS...
#                                    the monitor -> OUT (WxH) at each FPS:
#                                    helper A, helper B and the GStreamer
#                                    pipeline in turns: CPU, frames out per
#                                    second, CPU per frame out, Private_Dirty,
#                                    Pss and VmHWM, with medians and ratios
#                                    (RATIO_SCENE=still: the motion client
#                                    stopped first; RATIO_BIN_C: a third
#                                    helper, C)
#   glass BENCH_A BENCH_B SECONDS ROUNDS
#                                    change on the screen -> frame callback
#                                    (capture-glass.sh), A and B alternating
#                                    (GLASS_FPS, GLASS_SCENES: a subset)
# Figures only; nothing is asserted.
set -eu
mode=$1
bin=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/bench/lib/bench.sh"
work=$(mktemp -d)
holder=
cleanup() {
  exec 9>&- 2>/dev/null || true
  [ -n "$holder" ] && wait "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)
warmup=5

now() { date +%s.%N; }

# measure PID SECONDS: waits SECONDS, then prints
#   cpu=<seconds of CPU after the warm-up> wall=<seconds after the warm-up>
#   hwm=<VmHWM KiB> pss=<largest Pss KiB seen> dirty=<largest Private_Dirty KiB>
# and leaves the process running.
measure() {
  pid=$1
  total=$2
  pss_max=0
  dirty_max=0
  t=0
  while [ "$t" -lt "$total" ]; do
    sleep 1
    t=$((t + 1))
    [ -d "/proc/$pid" ] || { echo "process $pid ended early" >&2; return 1; }
    if [ "$t" -eq "$warmup" ]; then
      cpu0=$(cpu_ticks "$pid")
      wall0=$(now)
    fi
    pss=$(kib "/proc/$pid/smaps_rollup" Pss)
    [ "${pss:-0}" -gt "$pss_max" ] && pss_max=$pss
    dirty=$(kib "/proc/$pid/smaps_rollup" Private_Dirty)
    [ "${dirty:-0}" -gt "$dirty_max" ] && dirty_max=$dirty
  done
  cpu1=$(cpu_ticks "$pid")
  wall1=$(now)
  hwm=$(kib "/proc/$pid/status" VmHWM)
  libs=$(shared_libraries "$pid")
  awk -v a="$cpu0" -v b="$cpu1" -v hz="$hz" -v w0="$wall0" -v w1="$wall1" -v h="$hwm" -v p="$pss_max" \
    -v d="$dirty_max" -v l="$libs" \
    'BEGIN { printf "cpu=%.3f wall=%.3f hwm=%d pss=%d dirty=%d %s\n", (b - a) / hz, w1 - w0, h, p, d, l }'
}

# shared_libraries PID: libs=<shared objects mapped> libpss=<their Pss KiB>:
# the part of Pss that comes from what the process maps, not what it writes.
shared_libraries() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 }
    /^Pss:/ && name ~ /\.so/ { pss += $2; seen[name] = 1 }
    END { n = 0; for (s in seen) n++; printf "libs=%d libpss=%d", n, pss }' "/proc/$1/smaps" 2>/dev/null
}

# report NAME FPS FIGURES: one line with CPU share and ms per delivered frame.
report() {
  echo "$3" | awk -v n="$1" -v fps="$2" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    printf "  %-10s cpu %.3f of a core, %.2f ms CPU per delivered frame, VmHWM %.1f MB, Pss max %.1f MB, Private_Dirty max %.1f MB\n",
      n, f["cpu"] / f["wall"], 1000 * f["cpu"] / (fps * f["wall"]), f["hwm"] / 1024, f["pss"] / 1024, f["dirty"] / 1024 }'
}

# peer_pids NAME...: the pids of the harness's peers of these names.
peer_pids() {
  for name in "$@"; do
    for record in "$ZEL_HARNESS_DIR"/procs/*-"$name".json; do
      [ -f "$record" ] && sed -n 's/.*"pid": \([0-9]*\).*/\1/p' "$record"
    done
  done
}
ticks_of() {  # PID...: CPU ticks of them all (those still running)
  total=0
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] && total=$((total + $(cpu_ticks "$p")))
  done
  echo "$total"
}

# desktop_measure PID SECONDS: like measure, for PID and the desktop's
# peers: prints "own=<share of a core> compositor=... portal=... pipewire=..."
# over the time after the warm-up.
desktop_measure() {
  pid=$1
  total=$2
  t=0
  while [ "$t" -lt "$total" ]; do
    sleep 1
    t=$((t + 1))
    [ -d "/proc/$pid" ] || { echo "process $pid ended early" >&2; return 1; }
    if [ "$t" -eq "$warmup" ]; then
      own0=$(ticks_of "$pid")
      comp0=$(ticks_of $compositor_pids)
      portal0=$(ticks_of $portal_pids)
      pw0=$(ticks_of $pipewire_pids)
      wall0=$(now)
    fi
  done
  own1=$(ticks_of "$pid")
  comp1=$(ticks_of $compositor_pids)
  portal1=$(ticks_of $portal_pids)
  pw1=$(ticks_of $pipewire_pids)
  wall1=$(now)
  awk -v hz="$hz" -v w="$(echo "$wall1 - $wall0" | bc)" -v o="$((own1 - own0))" -v c="$((comp1 - comp0))" \
    -v p="$((portal1 - portal0))" -v q="$((pw1 - pw0))" 'BEGIN {
      printf "own=%.3f compositor=%.3f portal=%.3f pipewire=%.3f total=%.3f\n",
        o / hz / w, c / hz / w, p / hz / w, q / hz / w, (o + c + p + q) / hz / w }'
}

# helper_stats EVENTS FPS: fps out, missed ticks and frames received per
# second between the first and the last capture.stats.
helper_stats() {
  python3 - "$1" "$2" <<'EOF'
import json, sys
stats = []
for line in open(sys.argv[1], errors="replace"):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("event") == "capture.stats":
        stats.append(event)
fps = int(sys.argv[2])
if len(stats) < 2:
    print("  (fewer than two capture.stats events)")
    sys.exit(0)
a, b = stats[0], stats[-1]
span = float(b["ts"]) - float(a["ts"])
out = (b["keepalive_emitted"] - a["keepalive_emitted"]) / span
received = (b["frames_received"] - a["frames_received"]) / span
encoded = (b["frames_encoded"] - a["frames_encoded"]) / span
missed = round(fps * span - (b["keepalive_emitted"] - a["keepalive_emitted"]))
print("  over %.1f s: %.2f fps out, %.2f frames encoded/s, %.2f frames received/s, missed pacer ticks %d"
      % (span, out, encoded, received, max(missed, 0)))
print("fps_out=%.3f" % out)
print("fps_encoded=%.3f" % encoded)
EOF
}

# start_helper BIN ARGS...: BIN on a fresh FIFO with a reader that discards,
# events in $work/events; returns once it is streaming (pid and reader set),
# or 1 if it ended first.
start_helper() {
  helper=$1
  shift
  rm -f "$work/fifo"
  mkfifo "$work/fifo"
  cat "$work/fifo" > /dev/null &
  reader=$!
  "$helper" --fifo "$work/fifo" "$@" 2> "$work/events" &
  pid=$!
  while ! grep -q '"capture.streaming"' "$work/events" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "helper ended early"; tail -n 5 "$work/events"; return 1; }
    sleep 0.05
  done
}
stop_helper() {
  kill -TERM "$pid"
  wait "$pid" || true
  wait "$reader" || true
}

run_helper() {  # SECONDS ARGS...: measures the helper, leaves events in $work/events
  seconds=$1
  shift
  start_helper "$bin" "$@" || return 1
  figures=$(measure "$pid" "$seconds")
  stop_helper
}

case "$mode" in
startup)
  echo "== $ZEL_HARNESS_STACK: exec to capture.streaming (5 runs, seconds)"
  for i in 1 2 3 4 5; do
    rm -f "$work/events"
    start=$(now)
    "$bin" 2> "$work/events" &
    pid=$!
    while ! grep -q '"capture.streaming"' "$work/events" 2>/dev/null; do
      kill -0 "$pid" 2>/dev/null || { echo "helper ended early"; cat "$work/events"; exit 1; }
      sleep 0.01
    done
    streaming=$(grep '"capture.streaming"' "$work/events" | sed 's/.*"ts":\([0-9.]*\).*/\1/')
    kill -TERM "$pid"; wait "$pid" || true
    awk -v a="$streaming" -v b="$start" -v i="$i" 'BEGIN { printf "  run %d: %.3f\n", i, a - b }'
  done
  ;;

compare)
  build=$3
  seconds=$4
  source=$5
  echo "== mutter $source monitor -> 1280x720 at 10 fps, ${seconds} s each, figures after a ${warmup} s warm-up"
  run_helper "$seconds" --fps 10 --width 1280 --height 720
  helper_figures=$figures
  helper_stats "$work/events" 10 | grep -v '^fps_'

  open_node
  gst-launch-1.0 -q pipewiresrc path="$node" do-timestamp=true \
    ! 'video/x-raw,format=BGRx' ! videorate ! 'video/x-raw,framerate=10/1' \
    ! videoscale ! 'video/x-raw,width=1280,height=720' ! videoconvert ! 'video/x-raw,format=I420' \
    ! x264enc speed-preset=ultrafast tune=zerolatency bitrate=1200 key-int-max=20 \
    ! fakesink 2> "$work/gst" &
  gst=$!
  gst_figures=$(measure "$gst" "$seconds") || tail -n 5 "$work/gst"
  kill -INT "$gst"
  wait "$gst" || true
  close_node

  report helper 10 "$helper_figures"
  report gstreamer 10 "$gst_figures"
  printf '%s\n%s\n' "$helper_figures" "$gst_figures" | awk '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); f[NR, kv[1]] = kv[2] } }
    END { printf "  ratio helper/gstreamer: cpu %.2f, VmHWM %.2f\n",
      (f[1, "cpu"] / f[1, "wall"]) / (f[2, "cpu"] / f[2, "wall"]), f[1, "hwm"] / f[2, "hwm"] }'

  floor=$("$build/bench/frame_path_bench" floor --source "$source" --output 1280x720 --fps 10 --frames 100 \
    2>/dev/null | sed -n 's/.*floor_ms_per_frame=\([0-9.]*\).*/\1/p' || true)
  if [ -n "$floor" ]; then
    echo "$helper_figures" | awk -v fl="$floor" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      ms = 1000 * f["cpu"] / (10 * f["wall"])
      printf "  floor: %.2f ms per frame; helper %.2f ms = %.2fx the floor\n", fl, ms, ms / fl }'
  else
    echo "  floor: n/a"
  fi

  for latency_mode in paced direct; do
    open_node
    rm -f "$work/fifo"
    mkfifo "$work/fifo"
    cat "$work/fifo" > /dev/null &
    reader=$!
    if [ "$latency_mode" = direct ]; then
      what="dequeue -> FIFO write (direct delivery)"
      line=$(QUORVAN_KEEPALIVE_DISABLE=1 "$build/bench/capture_latency_bench" --node "$node" --fifo "$work/fifo" \
        --seconds "$seconds" 2> "$work/latency" || tail -n 3 "$work/latency")
    else
      what="pacer tick -> FIFO write (paced)"
      line=$("$build/bench/capture_latency_bench" --node "$node" --fifo "$work/fifo" --seconds "$seconds" \
        2> "$work/latency" || tail -n 3 "$work/latency")
    fi
    wait "$reader" || true
    close_node
    echo "  latency $what: $line"
  done
  ;;

4k)
  seconds=$3
  echo "== mutter ${ZEL_HARNESS_MUTTER_MONITOR:-?} monitor -> 1920x1080 at 30 fps, ${seconds} s"
  run_helper "$seconds" --fps 30 --width 1920 --height 1080
  helper_stats "$work/events" 30 > "$work/stats"
  grep -v '^fps_' "$work/stats"
  # Per frame actually delivered, which is fewer than 30 a second when ticks are missed.
  fps_out=$(sed -n 's/^fps_out=//p' "$work/stats")
  report helper "${fps_out:-30}" "$figures"
  ;;

desktop)
  bin_b=$3
  seconds=$4
  rounds=$5
  if [ "$ZEL_HARNESS_STACK" = portal ]; then
    swaymsg -q output HEADLESS-1 mode 1920x1080
    sleep 1
    compositor_pids=$(peer_pids sway)
    portal_pids=$(peer_pids xdg-desktop-portal-wlr)
  else
    compositor_pids=$(peer_pids mutter)
    portal_pids=
  fi
  pipewire_pids=$(peer_pids pipewire wireplumber)
  for fps in ${DESKTOP_FPS:-10 30}; do
    echo "== $ZEL_HARNESS_STACK 1920x1080 -> 1280x720 at $fps fps, ${seconds} s a run after a ${warmup} s warm-up;" \
      "shares of a core"
    round=1
    while [ "$round" -le "$rounds" ]; do
      for side in A B; do
        [ "$side" = A ] && bin=$2 || bin=$bin_b
        start_helper "$bin" --fps "$fps" --width 1280 --height 720 || exit 1
        figures=$(desktop_measure "$pid" "$seconds")
        stop_helper
        rates=$(helper_stats "$work/events" "$fps" | grep -v '^fps_' | sed 's/^ *//')
        echo "  round $round helper $side: $figures; $rates"
      done
      pipeline="! video/x-raw,format=BGRx ! videorate ! video/x-raw,framerate=$fps/1 ! videoscale
        ! video/x-raw,width=1280,height=720 ! videoconvert ! video/x-raw,format=I420
        ! x264enc speed-preset=ultrafast tune=zerolatency bitrate=1200 key-int-max=20 ! fakesink"
      if [ "$ZEL_HARNESS_STACK" = portal ]; then
        rm -f "$work/gstpid"
        # shellcheck disable=SC2086
        /usr/bin/python3 "$here/portal-gst.py" "$work/gstpid" -- gst-launch-1.0 -q \
          pipewiresrc fd=FD path=NODE do-timestamp=true $pipeline 2> "$work/gst" &
        launcher=$!
        while [ ! -s "$work/gstpid" ]; do
          kill -0 "$launcher" 2>/dev/null || { echo "portal-gst ended early"; tail -n 5 "$work/gst"; exit 1; }
          sleep 0.05
        done
        gst=$(cat "$work/gstpid")
      else
        open_node
        # shellcheck disable=SC2086
        gst-launch-1.0 -q pipewiresrc path="$node" do-timestamp=true $pipeline 2> "$work/gst" &
        gst=$!
        launcher=$gst
      fi
      figures=$(desktop_measure "$gst" "$seconds") || tail -n 5 "$work/gst"
      kill -INT "$gst"
      wait "$launcher" || true
      [ "$ZEL_HARNESS_STACK" = portal ] || close_node
      echo "  round $round gstreamer: $figures"
      round=$((round + 1))
    done
  done
  ;;

ratio)
  bin_a=$2
  bin_b=$3
  seconds=$4
  rounds=$5
  out=$6
  shift 6
  width=${out%x*}
  height=${out#*x}
  scene=${RATIO_SCENE:-motion}
  [ "$scene" = still ] && "$ZEL_HARNESS" motion --dir "$ZEL_HARNESS_DIR" stop
  for fps in "$@"; do
    echo "== ratio: mutter ${ZEL_HARNESS_MUTTER_MONITOR:-?} monitor ($scene) -> $out at $fps fps, ${seconds} s a run," \
      "figures after a ${warmup} s warm-up, A, B and GStreamer in turns"
    : > "$work/rows"
    round=1
    while [ "$round" -le "$rounds" ]; do
      for side in A B ${RATIO_BIN_C:+C}; do
        case "$side" in A) bin=$bin_a ;; B) bin=$bin_b ;; C) bin=$RATIO_BIN_C ;; esac
        start_helper "$bin" --fps "$fps" --width "$width" --height "$height" || exit 1
        figures=$(measure "$pid" "$seconds")
        stop_helper
        rate=$(helper_stats "$work/events" "$fps" | sed -n 's/^fps_out=//p')
        echo "side=$side round=$round $figures fps=${rate:-0}" >> "$work/rows"
      done
      open_node
      # The yardstick as users run it; the file is only there to count the
      # frames it encoded.
      gst-launch-1.0 -q pipewiresrc path="$node" do-timestamp=true \
        ! 'video/x-raw,format=BGRx' ! videorate ! "video/x-raw,framerate=$fps/1" \
        ! videoconvert ! videoscale ! "video/x-raw,format=I420,width=$width,height=$height" \
        ! x264enc speed-preset=ultrafast tune=zerolatency bitrate=1200 key-int-max=$((2 * fps)) \
        ! video/x-h264,stream-format=byte-stream ! filesink location="$work/gst.h264" 2> "$work/gst" &
      gst=$!
      started=$(now)
      gst_figures=$(measure "$gst" "$seconds") || tail -n 5 "$work/gst"
      kill -INT "$gst"
      wait "$gst" || true
      ended=$(now)
      close_node
      packets=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$work/gst.h264" \
        2> /dev/null || echo 0)
      rate=$(echo "${packets:-0} $started $ended" | awk '{ printf "%.3f", $1 / ($3 - $2) }')
      echo "side=gstreamer round=$round $gst_figures fps=$rate" >> "$work/rows"
      round=$((round + 1))
    done
    python3 "$here/ratio-report.py" "$work/rows"
  done
  ;;

glass)
  bench_a=$2
  bench_b=$3
  seconds=$4
  rounds=$5
  for fps in ${GLASS_FPS:-10 30}; do
    for scene in ${GLASS_SCENES:-still motion}; do
      flag=
      [ "$scene" = motion ] && flag=--motion
      rm -f "$work/flips"
      GDK_BACKEND=wayland /usr/bin/python3 "$here/glass-flip-client.py" $flag > "$work/flips" 2> "$work/flip.log" &
      client=$!
      sleep 2
      echo "== mutter ${ZEL_HARNESS_MUTTER_MONITOR:-?}, $scene screen with flips, ${fps} fps, ${seconds} s a run"
      round=1
      while [ "$round" -le "$rounds" ]; do
        for side in a b; do
          eval "bench=\$bench_$side"
          open_node
          start=$(wc -l < "$work/flips")
          "$bench" --node "$node" --fps "$fps" --seconds "$seconds" > "$work/changes" 2> "$work/glass.log" || true
          close_node
          tail -n "+$((start + 1))" "$work/flips" > "$work/flips.run"
          received=$(sed -n 's/^frames_received=\([0-9]*\) delivered=\([0-9]*\)/received \1, delivered \2/p' "$work/glass.log")
          echo "  $side round $round: $(/usr/bin/python3 "$here/glass-report.py" "$work/flips.run" "$work/changes"), $received"
        done
        round=$((round + 1))
      done
      kill "$client"
      wait "$client" 2> /dev/null || true
    done
  done
  ;;

*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
