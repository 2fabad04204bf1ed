#!/usr/bin/env python3
"""Lists the tests a CTest run skipped, by name and with their reasons, from
the JUnit file that `ctest --output-junit FILE` wrote.

How a test gives its reason:
  - a GoogleTest case: GTEST_SKIP() << "reason" (CTest sees "[  SKIPPED ]");
  - any other test: SKIP_RETURN_CODE 77 on the test, and a line "SKIP: reason"
    on its output before it exits 77;
  - a test switched off with the DISABLED property (or a DISABLED_ GoogleTest
    case) has the reason "disabled".

With CI=true in the environment, a skip fails the run (exit 1) unless a line of
the allowed list (.ci/allowed-skips beside the scripts folder, or the file
given with --allowed) names this run's label among its runs and matches the
skip's name and reason (the run is --label, "tests" when not given: the
plain suite of scripts/test.sh), so a skip allowed in one run cannot spread
unseen to the others: the CI machine provides
root, free ports, setpriv and the kernel's features, so a test that skipped
there for want of one has tested nothing.
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

DEFAULT_ALLOWED = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, ".ci", "allowed-skips"))


def reason_of(case):
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    if case.get("status") == "disabled" or message == "Disabled":
        return "disabled"
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    # GoogleTest: "file:line: Skipped", the streamed reason, then "[  SKIPPED ]".
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for text in lines[i + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                if text.strip():
                    reason.append(text.strip())
            return " ".join(reason) or "(no reason given)"
    for line in lines:
        if line.startswith("SKIP: "):
            return line[len("SKIP: "):].strip() or "(no reason given)"
    return "(no reason given)"


def read_allowed(path):
    """Lines 'RUNS | NAME-REGEX | REASON-REGEX | why it is allowed', RUNS a
    comma-separated list of run labels; # starts a comment."""
    allowed = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(" | ")]
            if len(parts) != 4 or not all(parts):
                sys.exit(f"{path}:{number}: wants 'RUNS | NAME-REGEX | REASON-REGEX | why', got: {line}")
            runs = {r.strip() for r in parts[0].split(",") if r.strip()}
            allowed.append((runs, re.compile(parts[1]), re.compile(parts[2]), parts[3]))
    return allowed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("junit", help="the file ctest --output-junit wrote")
    parser.add_argument("--label", default="",
                        help="names the run, in the output and for the allowed list (default: tests)")
    parser.add_argument("--allowed", default=DEFAULT_ALLOWED, help="the allowed skips under CI=true")
    args = parser.parse_args()

    label = f" ({args.label})" if args.label else ""
    try:
        root = ET.parse(args.junit).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"skipped tests{label}: cannot read the test results {args.junit}: {e}")
        return 1

    cases = root.iter("testcase")
    skips = [(c.get("name"), reason_of(c)) for c in cases if c.get("status") in ("notrun", "disabled")]
    if not skips:
        print(f"skipped tests{label}: none")
        return 0
    print(f"skipped tests{label}: {len(skips)}")
    for name, reason in skips:
        print(f"  {name}: {reason}")

    if os.environ.get("CI") != "true":
        return 0
    allowed = read_allowed(args.allowed)
    run = args.label or "tests"
    refused = [(n, r) for n, r in skips
               if not any(run in runs and name_re.search(n) and reason_re.search(r)
                          for runs, name_re, reason_re, _ in allowed)]
    for name, reason in refused:
        print(f"  not allowed under CI=true in the {run} run: {name}: {reason}")
    if refused:
        print(f"skipped tests{label}: a CI machine must run these; {args.allowed} lists the allowed skips")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
