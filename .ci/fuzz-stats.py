#!/usr/bin/env python3
"""Reads libFuzzer's final stats (-print_final_stats=1) from the logs of one
target's run and fails when the run executed fewer inputs than the floor: a
target that ran nothing, or far too little, has not been fuzzed, whatever its
exit status says.  With -jobs, each job's log has stats of its own; they add up.

With --seeds and --empty, the coverage is judged too, against two figures
measured in the same lane with the same build: SEEDS-LOG is a replay of the
target's seed corpus alone (-runs=0), EMPTY-LOG a replay of the empty input
alone.  The seeds must reach more than the empty input does (a target that
returns at once, or never calls the code, reaches the same with both), and the
run's final coverage must be at least what its seeds alone reach.

Usage: fuzz-stats.py TARGET MIN-RUNS [--seeds SEEDS-LOG --empty EMPTY-LOG] LOG...
"""

import re
import sys

UNITS = re.compile(r"^stat::number_of_executed_units:\s*(\d+)\s*$")
# "#30559	DONE   cov: 110 ft: 506 ..." at the end of a run (and of a replay).
DONE = re.compile(r"^#\d+\s+DONE\s+cov: (\d+)\b")


def coverage(paths):
    """The highest final coverage in the logs, or None when none has one."""
    found = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            found += [int(m.group(1)) for m in map(DONE.match, f) if m]
    return max(found) if found else None


def main(argv):
    args = argv[1:]
    options = {}
    rest = []
    while args:
        if args[0] in ("--seeds", "--empty") and len(args) > 1:
            options[args[0]] = args[1]
            args = args[2:]
        else:
            rest.append(args.pop(0))
    if len(rest) < 3 or len(options) == 1:
        print(__doc__)
        return 2
    target, floor, logs = rest[0], int(rest[1]), rest[2:]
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
    if not options:
        return 0

    final = coverage(logs)
    seeds = coverage([options["--seeds"]])
    empty = coverage([options["--empty"]])
    for name, value, path in (("the run", final, " ".join(logs)), ("the seed replay", seeds, options["--seeds"]),
                              ("the empty-input replay", empty, options["--empty"])):
        if value is None:
            print(f"{target}: no final coverage (DONE cov:) for {name} in {path}")
            return 1
    if seeds <= empty:
        print(f"{target}: its seeds reach coverage {seeds}, no more than the empty input alone ({empty}): "
              f"the target does not reach the code it fuzzes")
        return 1
    if final < seeds:
        print(f"{target}: the run ended at coverage {final}, below the {seeds} its seeds alone reach: "
              f"it did not fuzz from its seeds")
        return 1
    print(f"{target}: coverage {final} at the end, {seeds} from the seeds alone, {empty} from the empty input")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
