#!/usr/bin/env python3
"""Prints "PASSED FAILED" for the JUnit file `ctest --output-junit` wrote:
the cases that ran and passed, and the cases that failed.  Skipped and
disabled cases are neither (scripts/skipped-tests.py judges them).
Exit 1 when the file cannot be read."""

import sys
import xml.etree.ElementTree as ET

try:
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
except (OSError, ET.ParseError, IndexError) as e:
    print(f"cannot read the test results: {e}", file=sys.stderr)
    sys.exit(1)
passed = sum(1 for c in cases if c.get("status") == "run")
failed = sum(1 for c in cases if c.get("status") == "fail")
print(passed, failed)
