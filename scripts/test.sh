#!/bin/sh
# Installs every dependency, builds the helper and runs every test: the unit
# tests, the tests against real desktop peers (which the harness starts in a
# private runtime directory), one capture under valgrind, the unit tests
# again under the address and undefined-behaviour sanitizers, every fuzz
# target briefly, and the unit tests and one real-peer capture under the
# thread sanitizer.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# The sources keep the tree's clang-format style (./scripts/format.sh applies it).
./scripts/format.sh --check

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
# Every run of the program in the tests leaves its standard error under
# build/event-lines: afterwards each event line they wrote is held against
# the catalogue (name, level, fields and their types).
rm -rf build/event-lines
ctest --test-dir build --output-on-failure -L unit -j "$jobs"
# Each peer test brings up its own desktop; two at a time keeps them fast.
ctest --test-dir build --output-on-failure -L peer -j 2
/usr/bin/python3 docs/event_catalogue.py lines build/event-lines
# One short capture under valgrind's memcheck: no invalid access, no
# definite leak, in particular none at the stop.
ctest --test-dir build --output-on-failure -L valgrind

# The Debian package: build it, unpack it into a throwaway root, run the
# binary and the man page from there, pass it through lintian, and check
# that its Depends name the package of every library the binary links.
(cd build && cpack -G DEB)
deb=$(ls build/quorvan-wayland-capture_*.deb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/quorvan_wayland_capture" --version
man -l "$root/usr/share/man/man1/quorvan_wayland_capture.1.gz" >/dev/null
# Debian's own checks: any error fails the run (warnings are shown).
lintian --fail-on error --tag-display-limit 0 "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in $(readelf -d "$root/usr/bin/quorvan_wayland_capture" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib && /x86-64/ { print $NF; exit }')
  # dpkg may know the library by its /lib or its /usr/lib path (merged /usr).
  owner=$({ dpkg -S "$path" || dpkg -S "$(readlink -f "$path")" || dpkg -S "/usr$path"; } 2>/dev/null |
          head -n1 | cut -d: -f1)
  case ", $depends" in
    *", $owner "* | *", $owner,"* | *", $owner") ;;
    *) echo "test.sh: $lib ($owner) is missing from the package's Depends: $depends" >&2; exit 1 ;;
  esac
done
echo "test.sh: $(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $depends"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -L unit -j "$jobs"

# Every fuzz target for 30 s, two at a time, so that a regression in what
# they reach shows here; scripts/fuzz.sh runs them for longer.
FUZZ_JOBS=2 ./scripts/fuzz.sh 30

# The unit tests and one MPEG-TS capture against the real portal (reader
# churn, a dying backend) under the thread sanitizer. A report makes the
# program exit 66, which fails the test.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TSAN=ON
cmake --build build-tsan -j "$jobs"
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4"
ctest --test-dir build-tsan --output-on-failure -L unit -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -L tsan-peer
unset TSAN_OPTIONS

echo "test.sh: all tests passed"
