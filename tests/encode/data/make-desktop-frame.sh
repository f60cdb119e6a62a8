#!/bin/sh
# Remakes desktop-1280x720.png: one frame of a real headless Mutter screen cast
# showing desktop-window.py (text, lists, buttons, colours), as the converter's
# quality test wants a real screen rather than a synthetic pattern.
#
#   tests/harness/desktop-harness run --stack mutter --no-motion -- tests/encode/data/make-desktop-frame.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d)
trap 'exec 9>&- 2>/dev/null || true; kill "$window" 2>/dev/null || true; rm -rf "$work"' EXIT

GDK_BACKEND=wayland /usr/bin/python3 "$here/desktop-window.py" >"$work/window.log" 2>&1 &
window=$!
sleep 3
# The cast lasts while its stdin stays open.
mkfifo "$work/hold"
/usr/bin/python3 "$root/bench/mutter-node.py" <"$work/hold" >"$work/node" &
exec 9>"$work/hold"
sleep 2
node=$(head -1 "$work/node")
gst-launch-1.0 -q pipewiresrc path="$node" num-buffers=1 ! video/x-raw,format=BGRx ! videoconvert ! \
  pngenc snapshot=false ! filesink location="$here/desktop-1280x720.png"
