#!/usr/bin/env python3
"""Reads libFuzzer's final stats (-print_final_stats=1) from the logs of one
target's run and fails when the run executed fewer inputs than the floor: a
target that ran nothing, or far too little, has not been fuzzed, whatever its
exit status says.  With -jobs, each job's log has stats of its own; they add up.

Usage: fuzz-stats.py TARGET MIN-RUNS LOG...
"""

import re
import sys

UNITS = re.compile(r"^stat::number_of_executed_units:\s*(\d+)\s*$")


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    target, floor, logs = argv[1], int(argv[2]), argv[3:]
    runs = []
    for path in logs:
        with open(path, encoding="utf-8", errors="replace") as f:
            runs += [int(m.group(1)) for m in map(UNITS.match, f) if m]
    if not runs:
        print(f"{target}: no final stats in {' '.join(logs)}: the fuzzer did not finish a run")
        return 1
    total = sum(runs)
    if total == 0 or total < floor:
        print(f"{target}: executed {total} inputs, fewer than the floor of {floor}")
        return 1
    print(f"{target}: executed {total} inputs (floor {floor})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
