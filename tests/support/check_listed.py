#!/usr/bin/env python3
"""Configure-time check that nothing under tests/ is left out of what runs.

A test source that no list names is never built, so it can never fail; this
check makes the configure stop instead, and says which list to add it to.

  check_listed.py TESTS_DIR PROGRAMS GROUPS

PROGRAMS and GROUPS are the semicolon-separated VEK_TEST_PROGRAMS and
VEK_TEST_GROUPS of tests/CMakeLists.txt.  Checked:
  - tests/test_*.cpp: each is in VEK_TEST_PROGRAMS;
  - tests/*.cmake: each is in VEK_TEST_GROUPS;
  - tests/fuzz/fuzz_*.cpp: each is in tests/fuzz/targets;
  - the case labels of tests/vek_ipc/traffic.sh and checks.sh: each is run
    by a check in the group files;
  - any other source, header or script under tests/: some file that runs
    (tests/CMakeLists.txt, a listed group, program or fuzz target, a CI
    lane, or a file they name) names it, so it is a support file of
    something listed.
Prints one line per finding and exits 1 when there is one.
"""
import os
import re
import sys

CODE = (".c", ".cc", ".cpp", ".h", ".hpp", ".sh", ".py", ".cmake", ".lua")
# Seed inputs and expected outputs are data, named by pattern, not by file.
DATA_DIRS = ("corpus",)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def all_sources(tests):
    found = []
    for root, dirs, files in os.walk(tests):
        dirs[:] = [d for d in dirs if d not in DATA_DIRS]
        for name in files:
            if name.endswith(CODE):
                found.append(os.path.relpath(os.path.join(root, name), tests))
    return sorted(found)


def case_labels(script):
    labels = set()
    for line in read(script).splitlines():
        m = re.match(r"^([a-z0-9-]+(?: \| [a-z0-9-]+)*)\)\s*$", line)
        if m:
            labels.update(label.strip() for label in m.group(1).split("|"))
    return labels


def main():
    tests, programs, groups = sys.argv[1], sys.argv[2].split(";"), sys.argv[3].split(";")
    programs = {p for p in programs if p}
    groups = {g for g in groups if g}
    findings = []
    sources = all_sources(tests)

    for rel in sources:
        top = os.path.dirname(rel) == ""
        name = os.path.basename(rel)
        if top and re.fullmatch(r"test_.*\.cpp", name) and name[:-4] not in programs:
            findings.append(f"tests/{rel} is not built: add {name[:-4]} to VEK_TEST_PROGRAMS in tests/CMakeLists.txt")
        if top and name.endswith(".cmake") and name[:-6] not in groups:
            findings.append(f"tests/{rel} is not included: add {name[:-6]} to VEK_TEST_GROUPS in tests/CMakeLists.txt")

    fuzz_list = os.path.join(tests, "fuzz", "targets")
    targets = set()
    if os.path.exists(fuzz_list):
        targets = {line.strip() for line in read(fuzz_list).splitlines()
                   if line.strip() and not line.startswith("#")}
        for rel in sources:
            m = re.fullmatch(r"fuzz/fuzz_(.*)\.cpp", rel)
            if m and m.group(1) not in targets:
                findings.append(f"tests/{rel} is not fuzzed: add {m.group(1)} to tests/fuzz/targets")

    # What runs: the top list, the listed groups and programs, and then every
    # file that one of them names, until nothing new is named.
    live = {"CMakeLists.txt"} | {f"{g}.cmake" for g in groups} | {f"{p}.cpp" for p in programs}
    if os.path.exists(fuzz_list):
        live |= {f"fuzz/fuzz_{t}.cpp" for t in targets} | {"fuzz/CMakeLists.txt"}
    live = {rel for rel in live if os.path.exists(os.path.join(tests, rel))}
    # The CI lanes run what the suite does not (the consumer project, say).
    texts = {}
    lanes = os.path.join(tests, os.pardir, ".ci", "lanes")
    if os.path.isdir(lanes):
        for name in sorted(os.listdir(lanes)):
            texts[f"lane {name}"] = read(os.path.join(lanes, name))
    changed = True
    while changed:
        changed = False
        for rel in sorted(live):
            if rel not in texts:
                texts[rel] = read(os.path.join(tests, rel))
        blob = "\n".join(texts.values())
        for rel in sources:
            if rel in live:
                continue
            if re.search(r"(?<![\w.-])" + re.escape(os.path.basename(rel)) + r"(?![\w-])", blob):
                live.add(rel)
                changed = True
    for rel in sources:
        top = os.path.dirname(rel) == ""
        listed_kind = top and (re.fullmatch(r"test_.*\.cpp", rel) or rel.endswith(".cmake"))
        if rel not in live and not listed_kind and not rel.startswith("fuzz/fuzz_"):
            findings.append(f"tests/{rel} is named by nothing that runs: use it from a listed program "
                            f"or group (VEK_TEST_PROGRAMS or VEK_TEST_GROUPS in tests/CMakeLists.txt), or remove it")

    # CMake comments run nothing.
    group_text = "\n".join(re.sub(r"(?m)^\s*#.*$", "", read(os.path.join(tests, f"{g}.cmake")))
                           for g in groups if os.path.exists(os.path.join(tests, f"{g}.cmake")))
    for script, function in (("vek_ipc/traffic.sh", "vek_traffic_check"), ("vek_ipc/checks.sh", "vek_ipc_check")):
        path = os.path.join(tests, script)
        if not os.path.exists(path):
            continue
        # Named as an argument where it is run, or in a list a loop runs.
        used = set(re.findall(r"(?<![\w.-])([a-z0-9]+(?:-[a-z0-9]+)*)(?![\w.-])", group_text))
        for label in sorted(case_labels(path) - used):
            findings.append(f"tests/{script}: check '{label}' is run by no {function}(...) line: "
                            f"add one to the group that runs {script}")

    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
