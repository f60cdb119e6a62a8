#!/bin/sh
# Formats every C++ source in the tree with the repository's
# .clang-format; with --check, changes nothing and fails when a file differs.
set -eu
cd "$(dirname "$0")/.."

files=$(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  # shellcheck disable=SC2086  # one word per path; the tree has no blanks in names
  clang-format --dry-run --Werror $files
else
  # shellcheck disable=SC2086
  clang-format -i $files
fi
