#!/bin/sh
# Rate-control benchmark on a real 1920x1080 Mutter monitor, 1280x720 at
# 10 fps and 1200 kbit/s out, every helper given in the same desktop: the
# moving client, a scrolling-text client, that text frozen (a still screen
# of detail) and the bare desktop. Per screen and helper: bytes per second,
# CPU ms per delivered frame, the busiest second of the stream.
# Usage: bench/rate-control.sh SECONDS LABEL=HELPER [LABEL=HELPER ...]
#   e.g. bench/rate-control.sh 30 before=/tmp/base/build/app/quorvan_wayland_capture \
#                                 after=build/app/quorvan_wayland_capture
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 SECONDS LABEL=HELPER..." >&2; exit 2; }
ZEL_HARNESS_MUTTER_MONITOR=1920x1080 "$root/tests/harness/desktop-harness" run --stack mutter -- \
  /usr/bin/python3 "$root/bench/rate-control-inner.py" "$@"
