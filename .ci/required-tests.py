#!/usr/bin/env python3
"""Fails (exit 1) unless every test that .ci/required-tests names for this
run is in the JUnit file `ctest --output-junit` wrote and passed, and names
each one that is missing, skipped or failed.  A list that CMake expands (a
fault over each transport, say) can then not lose an entry unseen: the run
that lost it still passes every test it has.

Usage: required-tests.py JUNIT LABEL [--list FILE]"""

import argparse
import os
import sys
import xml.etree.ElementTree as ET

DEFAULT_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "required-tests")


def read_list(path, label):
    names = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(" | ")]
            if len(parts) != 3 or not all(parts):
                sys.exit(f"{path}:{number}: wants 'RUNS | TEST-NAME | why', got: {line}")
            if label in {r.strip() for r in parts[0].split(",")}:
                names.append(parts[1])
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("junit")
    parser.add_argument("label", help="the run: tests, arm64, asan or tsan")
    parser.add_argument("--list", default=DEFAULT_LIST)
    args = parser.parse_args()
    required = read_list(args.list, args.label)
    if not required:
        sys.exit(f"required tests: {args.list} names none for the run {args.label}")
    try:
        cases = {c.get("name"): c.get("status") for c in ET.parse(args.junit).getroot().iter("testcase")}
    except (OSError, ET.ParseError) as e:
        sys.exit(f"required tests: cannot read {args.junit}: {e}")
    bad = 0
    for name in required:
        status = cases.get(name)
        if status == "run":
            continue
        bad += 1
        what = "did not run: no such test in the results" if status is None else f"did not pass (status {status})"
        print(f"required test {name} ({args.label}): {what}")
    print(f"required tests ({args.label}): {len(required) - bad} of {len(required)} ran and passed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
