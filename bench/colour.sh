#!/bin/sh
# Colour benchmark: the eight flat patches of tests/app/patch-client on a
# still 1920x1080 Mutter monitor, captured by each helper given at 640x360,
# 1280x720 and 1920x1080, decoded by ffmpeg (its default conversion), mpv
# (--vo=image) and headless Chromium (a <video> drawn into a canvas), and
# the --snapshot-path JPEG; CIE76 difference from the drawn sRGB bytes.
# All helpers run in one desktop, one after the other.
# Usage: bench/colour.sh LABEL=HELPER [LABEL=HELPER ...]
#   e.g. bench/colour.sh before=/tmp/base/build/app/quorvan_wayland_capture \
#                        after=build/app/quorvan_wayland_capture
# Needs mpv and chromium (Debian packages) beside the test dependencies.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 LABEL=HELPER..." >&2; exit 2; }
ZEL_HARNESS_MUTTER_MONITOR=1920x1080 "$root/tests/harness/desktop-harness" run --stack mutter --no-motion -- \
  "$root/bench/colour-inner.sh" "$@"
