#!/usr/bin/env python3
"""Judges the files the sanitizer runtimes wrote (log_path=DIR/NAME, one file
per process): exit 0 when every line of them is a note known to be harmless,
exit 1 on anything else.

A line fails the run when it is a report (an ERROR, a ThreadSanitizer
WARNING, undefined behaviour, a SUMMARY), a runtime's FATAL or CHECK failure,
or a line this script cannot classify: a runtime that printed something new
has to be looked at before the lane may pass on it.

With --junit, the tests' own output in the JUnit file CTest wrote is read
too: a line there with "runtime error:", "Sanitizer" or "Can't open file"
fails the run unless it is a known note.  A runtime that wrote to standard
error instead of its file, or could not open its file (a process that
dropped to a uid the folder does not admit), is caught there.

Usage: sanitizer-reports.py LABEL [--junit FILE] FILE...
"""

import re
import sys
import xml.etree.ElementTree as ET

FAILS = [
    (re.compile(r"ERROR: \w*Sanitizer"), "a sanitizer error report"),
    (re.compile(r"WARNING: ThreadSanitizer: "), "a ThreadSanitizer report"),
    (re.compile(r"runtime error:"), "undefined behaviour"),
    (re.compile(r"SUMMARY: \w*Sanitizer"), "a report's summary"),
    (re.compile(r"FATAL"), "a runtime's fatal error"),
    (re.compile(r"CHECK failed"), "a runtime's failed internal check"),
]

# Notes a runtime prints that report nothing wrong in our code, each with why.
NOTES = [
    (re.compile(r"^(==\d+==)?\w*Sanitizer: WARNING: unexpected format specifier in printf interceptor: "
                r"%W \(reported once per process\)$"),
     "the debug tests register a printf conversion %W of their own; the interceptor cannot parse it"),
    (re.compile(r"^(==\d+==)?WARNING: \w*Sanitizer failed to allocate 0x(ffffffffffffffff|7fffffffffffffff) bytes$"),
     "the memory tests ask for SIZE_MAX and SIZE_MAX / 2 on purpose; allocator_may_return_null makes that a null"),
]


# What a sanitizer runtime leaves in a test's own output.
IN_OUTPUT = [
    (re.compile(r"runtime error:"), "undefined behaviour"),
    (re.compile(r"Can't open file"), "a runtime could not write its report file"),
    (re.compile(r"Sanitizer"), "a sanitizer's message"),
]


def judge_junit(label, path):
    """True when no test's output holds a line of a sanitizer runtime."""
    try:
        cases = list(ET.parse(path).getroot().iter("testcase"))
    except (OSError, ET.ParseError) as e:
        print(f"sanitizer reports ({label}): cannot read the test results {path}: {e}")
        return False
    clean = True
    for case in cases:
        for line in (case.findtext("system-out") or "").splitlines():
            fail = next((why for pattern, why in IN_OUTPUT if pattern.search(line)), None)
            if fail is None:
                continue
            if any(pattern.search(line.strip()) for pattern, _ in NOTES):
                print(f"note ({label}, in the output of {case.get('name')}): {line}")
                continue
            clean = False
            print(f"  FAIL ({fail}, in the output of test {case.get('name')}): {line}")
    if not clean:
        print(f"--- {path}: the tests' output fails the {label} run")
    return clean


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    label, files = argv[1], argv[2:]
    junit = None
    if files[:1] == ["--junit"]:
        if len(files) < 2:
            print(__doc__)
            return 2
        junit, files = files[1], files[2:]
    failed = junit is not None and not judge_junit(label, junit)
    if not files:
        print(f"sanitizer reports ({label}): no report file")
        return 1 if failed else 0
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        verdicts = []
        for line in lines:
            if not line.strip():
                continue
            fail = next((why for pattern, why in FAILS if pattern.search(line)), None)
            if fail is not None:
                verdicts.append(("FAIL", fail, line))
                continue
            note = next((why for pattern, why in NOTES if pattern.search(line)), None)
            verdicts.append(("note", note, line) if note is not None else ("UNCLASSIFIED", "not a known note", line))
        if any(v[0] != "note" for v in verdicts):
            failed = True
            print(f"--- {path}: fails the {label} run")
            for kind, why, line in verdicts:
                if kind != "note":
                    print(f"  {kind} ({why}): {line}")
            print("--- the whole file:")
            print("\n".join(lines))
        else:
            for _, why, line in verdicts:
                print(f"note ({label}, {why}): {line}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
