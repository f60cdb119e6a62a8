#!/bin/sh
# The main job: installs and builds if needed, starts a private headless
# desktop (sway with the real xdg-desktop-portal, PipeWire, a moving test
# window), captures about ten seconds of it through the portal into a FIFO,
# and leaves a playable recording and the last snapshot in ./out/.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/install-deps.sh
if [ ! -x build/app/quorvan_wayland_capture ] || [ -n "$(find app base log session video encode audio output token -newer build/app/quorvan_wayland_capture -type f 2>/dev/null | head -n 1)" ]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target quorvan_wayland_capture
fi

out="$root/out"
mkdir -p "$out"
rm -f "$out/capture.h264" "$out/capture.mp4" "$out/snapshot.jpg" "$out/events.jsonl"

tests/harness/desktop-harness run --stack portal -- "$root/scripts/capture-demo.sh" "$out" "${DEMO_SECONDS:-10}"

ffmpeg -v error -y -framerate 10 -i "$out/capture.h264" -c copy "$out/capture.mp4"
echo
echo "recording: $out/capture.mp4 ($(ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=width,height,nb_read_frames -of csv=p=0 "$out/capture.mp4") width,height,frames)"
echo "raw H.264: $out/capture.h264"
echo "snapshot:  $out/snapshot.jpg"
echo "events:    $out/events.jsonl"
