#!/usr/bin/env python3
"""Judges the bench lane's short run against wide bounds.

The lane's run is short and its machine loaded, so its figures say little
about the goals of docs/performance.md. They still catch a regression far
past them (a tick slept twice, a debug line that formats each stamp anew):
each bound here is wide enough never to fail on a loaded 2-core machine.

  bench-judge.py RESULTS.json

RESULTS.json is vek_bench's --benchmark_out (JSON). Prints one line per
bound, "ok: ..." or "FAILED: ...", and exits 1 when any bound is broken or a
figure it needs is missing.
"""
import json
import sys

# name -> (limit, what): each figure must stay at or under its limit.
ONE_TICK_US = 1500.0       # one tick the library sleeps, measured inside its reader
PRINTED_VS_PRINTF = 3.0    # a printed debug line against printf + fflush
POLL_VS_RAW = 3.0          # a poll-mode 5-byte round trip against the raw exchange
TICKS_VS_FLOOR = 1.5       # a ticks-mode 5-byte round trip against its floor


def load(path):
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["benchmarks"]
    # The first run of each name (no aggregates are asked for).
    figures = {}
    for run in runs:
        figures.setdefault(run["name"], run)
    return figures


def main():
    figures = load(sys.argv[1])
    failed = 0

    def need(name):
        run = figures.get(name)
        if run is None or run.get("error_occurred"):
            raise KeyError(name)
        return run

    def judge(what, value, limit, unit):
        nonlocal failed
        if value <= limit:
            print(f"ok: {what}: {value:.4g}{unit}, bound {limit:g}{unit}")
        else:
            failed += 1
            print(f"FAILED: {what}: {value:.4g}{unit}, past its bound of {limit:g}{unit}")

    checks = [
        ("one tick of the reader", lambda: (need("roundtrip_5B/unix/library/real_time")["tick_us"], ONE_TICK_US, " us")),
        ("a printed debug line / printf + fflush",
         lambda: (need("debug/printed_vs_printf/paired")["ratio"], PRINTED_VS_PRINTF, "x")),
        ("poll-mode 5-byte round trip / raw exchange",
         lambda: (need("roundtrip_5B/unix/library/poll/real_time")["real_time"]
                  / need("roundtrip_5B/unix/raw/real_time")["real_time"], POLL_VS_RAW, "x")),
        ("ticks-mode 5-byte round trip / its floor",
         lambda: (need("roundtrip_5B/unix/library/real_time")["real_time"]
                  / need("roundtrip_5B/unix/floor/real_time")["real_time"], TICKS_VS_FLOOR, "x")),
    ]
    for what, figure in checks:
        try:
            value, limit, unit = figure()
        except KeyError as missing:
            failed += 1
            print(f"FAILED: {what}: the run has no figure {missing}")
            continue
        judge(what, value, limit, unit)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
