#!/usr/bin/python3
"""Fails when a test of the build tree has no timeout of its own, or one
longer than its kind allows: a hang must fail within minutes and name
itself, not wait for ctest's default of 25 minutes.

  check_test_timeouts.py CTEST BUILD_DIR UNIT_LIMIT PEER_LIMIT

Unit tests (label "unit") may take at most UNIT_LIMIT seconds, every other
test at most twice PEER_LIMIT (the longest peer test has its own, longer
timeout). Only the Python 3 standard library is used.
"""

import json
import subprocess
import sys


def main():
    ctest, build_dir = sys.argv[1], sys.argv[2]
    unit_limit, peer_limit = float(sys.argv[3]), float(sys.argv[4])
    listing = subprocess.run([ctest, "--test-dir", build_dir, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    problems = []
    tests = json.loads(listing)["tests"]
    for test in tests:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = properties.get("LABELS", [])
        limit = unit_limit if "unit" in labels else 2 * peer_limit
        timeout = properties.get("TIMEOUT")
        if timeout is None:
            problems.append(f"{test['name']}: no TIMEOUT")
        elif float(timeout) > limit:
            problems.append(f"{test['name']}: TIMEOUT {timeout} s, more than the {limit:g} s its kind allows")
    for problem in problems:
        print(problem)
    print(f"{len(tests)} tests, {len(problems)} problems")
    return 1 if problems or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
