#!/usr/bin/env python3
"""Checks every debian/*.symbols file: each export carries the version of
the release that added it.  A symbol that says an older release has it lets
hosts depend on a release that lacks it; one that says a newer release
makes them need an upgrade they do not.

The releases are the versions of debian/changelog.  A release's exports are
read from the tree as it stood when that release was the newest entry (the
last commit of the first-parent history with it at the top; the working
tree for the newest): the library's ABI baseline there
(abi/SONAME.x86_64.abi, which the ABI gate holds to what the build
exports), or where the tree had none, the names of its symbols file.  The
release that added a symbol is the oldest one whose exports hold it.  The
check needs the whole history: a shallow clone fails it.

Usage: symbols-versions.py [REPOSITORY]"""

import glob
import os
import re
import subprocess
import sys


def git(root, *args, check=True):
    done = subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)
    if check and done.returncode != 0:
        sys.exit(f"symbols: git {' '.join(args)} failed: {done.stderr.strip()}")
    return done.stdout if done.returncode == 0 else None


def top_version(changelog_text):
    m = re.match(r"\S+ \(([^)]+)\)", changelog_text or "")
    return m.group(1) if m else None


def changelog_versions(text):
    """The versions of a changelog, oldest first."""
    return [m.group(1) for m in re.finditer(r"^\S+ \(([^)]+)\)", text, re.M)][::-1]


def release_states(root, versions):
    """version -> commit of its release state (None: the working tree)."""
    last = {}
    for commit in git(root, "rev-list", "--first-parent", "--reverse", "HEAD").split():
        version = top_version(git(root, "show", f"{commit}:debian/changelog", check=False))
        if version:
            last[version] = commit
    states = {}
    for version in versions[:-1]:
        if version not in last:
            sys.exit(f"symbols: no commit has {version} at the top of debian/changelog")
        states[version] = last[version]
    states[versions[-1]] = None
    return states


def read_file(root, commit, path):
    if commit is None:
        full = os.path.join(root, path)
        return open(full, encoding="utf-8").read() if os.path.exists(full) else None
    return git(root, "show", f"{commit}:{path}", check=False)


def abi_names(text):
    return set(re.findall(r"<elf-symbol name='([^']+)'[^>]*is-defined='yes'", text))


def parse_symbols(text):
    """(soname, {symbol: version}) of a symbols file with one library."""
    soname = None
    entries = {}
    for line in text.splitlines():
        if not line.strip() or line.startswith(("#", "*", "|")):
            continue
        if not line.startswith(" "):
            soname = line.split()[0]
            continue
        fields = line.split()
        name = fields[0].split("@")[0]
        entries[name] = fields[1] if len(fields) > 1 else ""
    return soname, entries


def exports_at(root, commit, soname, symbols_path):
    baseline = read_file(root, commit, f"abi/{soname}.x86_64.abi")
    if baseline is not None:
        return abi_names(baseline), "ABI baseline"
    text = read_file(root, commit, symbols_path)
    if text is not None:
        return set(parse_symbols(text)[1]), "symbols file"
    return set(), "nothing"


def check_file(root, path, versions, states):
    soname, entries = parse_symbols(open(os.path.join(root, path), encoding="utf-8").read())
    if not soname or not entries:
        print(f"symbols: {path} names no library or no symbol")
        return 1
    added = {}
    for version in versions:
        names, source = exports_at(root, states[version], soname, path)
        where = "the working tree" if states[version] is None else states[version][:10]
        print(f"symbols: {soname} {version}: {len(names)} exports ({source} of {where})")
        for name in names:
            added.setdefault(name, version)
    bad = 0
    for name, version in sorted(entries.items()):
        want = added.get(name)
        if want is None:
            print(f"symbols: {path}: {name} is in no release's exports")
            bad += 1
        elif version != want:
            print(f"symbols: {path}: {name} says {version or '(no version)'}, but release {want} added it")
            bad += 1
    print(f"symbols: {path}: {len(entries) - bad} of {len(entries)} symbols carry the release that added them")
    return bad


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    if git(root, "rev-parse", "--is-shallow-repository").strip() == "true":
        sys.exit("symbols: a shallow clone: the releases' exports need the whole history (git fetch --unshallow)")
    versions = changelog_versions(open(os.path.join(root, "debian/changelog"), encoding="utf-8").read())
    if not versions:
        sys.exit("symbols: debian/changelog names no version")
    states = release_states(root, versions)
    files = sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "debian", "*.symbols")))
    if not files:
        sys.exit("symbols: no debian/*.symbols file")
    bad = sum(check_file(root, path, versions, states) for path in files)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
