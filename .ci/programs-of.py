#!/usr/bin/env python3
"""Makes DIR a folder of links to the programs that the named Debian
packages bring, with the packages they depend on (installed ones, followed
through alternatives and virtual packages) and the base system (Essential
and Priority: required), and nothing else.

A run with PATH=DIR sees the machine as a fresh one would after
`apt-get install PACKAGE...`: a program that the named packages do not
bring is not found, even where some other package installed it here.

Usage: programs-of.py DIR PACKAGE..."""

import os
import re
import sys

STATUS = "/var/lib/dpkg/status"
INFO = "/var/lib/dpkg/info"
BIN_DIRS = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")


def read_status():
    """Installed packages: name -> fields (architecture qualifiers dropped)."""
    packages = {}
    with open(STATUS, encoding="utf-8") as f:
        for stanza in f.read().split("\n\n"):
            fields = {}
            key = None
            for line in stanza.splitlines():
                if line[:1] in (" ", "\t") and key:
                    fields[key] += " " + line.strip()
                elif ":" in line:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
            if fields.get("Status", "").endswith(" installed") and "Package" in fields:
                fields["_arch"] = fields.get("Architecture", "")
                packages.setdefault(fields["Package"], []).append(fields)
    return packages


def names(field):
    """Every package name a Depends-style field mentions, alternatives too."""
    out = []
    for clause in field.split(","):
        for alternative in clause.split("|"):
            m = re.match(r"\s*([a-z0-9][a-z0-9+.-]*)", alternative)
            if m:
                out.append(m.group(1))
    return out


def closure(packages, wanted):
    provides = {}
    for name, stanzas in packages.items():
        for fields in stanzas:
            for virtual in names(fields.get("Provides", "")):
                provides.setdefault(virtual, set()).add(name)
    todo = list(wanted)
    for name, stanzas in packages.items():
        if any(s.get("Essential") == "yes" or s.get("Priority") == "required" for s in stanzas):
            todo.append(name)
    seen = set()
    while todo:
        name = todo.pop()
        for real in ([name] if name in packages else []) + sorted(provides.get(name, ())):
            if real in seen:
                continue
            seen.add(real)
            for fields in packages[real]:
                todo += names(fields.get("Depends", "")) + names(fields.get("Pre-Depends", ""))
    return seen


def files_of(packages, chosen):
    files = set()
    for name in chosen:
        for fields in packages[name]:
            for list_name in (f"{name}:{fields['_arch']}.list", f"{name}.list"):
                path = os.path.join(INFO, list_name)
                if os.path.exists(path):
                    with open(path, encoding="utf-8") as f:
                        files.update(line.rstrip("\n") for line in f)
                    break
    return files


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    target, wanted = sys.argv[1], sys.argv[2:]
    packages = read_status()
    missing = [p for p in wanted if p not in packages]
    if missing:
        sys.exit(f"programs-of: not installed: {' '.join(missing)}")
    chosen = closure(packages, wanted)
    owned = files_of(packages, chosen)
    # A program counts when the file it resolves to belongs to a chosen
    # package: that follows alternatives (cc, awk) and merged-/usr links.
    owned_real = {os.path.realpath(p) for p in owned}
    os.makedirs(target, exist_ok=True)
    linked = 0
    for folder in BIN_DIRS:
        if not os.path.isdir(folder):
            continue
        for entry in sorted(os.listdir(folder)):
            path = os.path.join(folder, entry)
            link = os.path.join(target, entry)
            if os.path.lexists(link) or not os.access(path, os.X_OK) or os.path.isdir(path):
                continue
            if os.path.realpath(path) in owned_real:
                os.symlink(path, link)
                linked += 1
    print(f"programs-of: {linked} programs of {len(chosen)} packages "
          f"({len(wanted)} named, the rest their dependencies and the base system)")


if __name__ == "__main__":
    main()
