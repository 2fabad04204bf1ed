#!/usr/bin/env python3
"""Reads every page as it renders, for text that mdoc took for markup.

mdoc parses some words on a macro line as macros: "No" in
`.Dq No such file` is the No macro and vanishes from the page, and a Dq
whose line goes on into a second Dq nests the quotes.  Lint passes both.
Checked here, on each page:
  - a quoting macro followed at once by a word that is itself a callable
    macro whose name never shows (No, At, An and the like) and not escaped with \\&: that word is
    eaten;
  - the text as mandoc renders it: no opening quote is opened again before
    it closes (stray nested quotes);
  - the page's date (.Dd), the day of its last change, is not a day that
    has not come yet.
  man_rendered.py PAGE...
"""
import datetime
import re
import subprocess
import sys

QUOTING = {"Dq", "Sq", "Qq", "Pq", "Bq", "Brq", "Aq", "Ql", "Do", "So", "Qo", "Po"}
# Callable macros whose own name never reaches the page, and that are also
# words of running text.
WORD_MACROS = {"No", "At", "An", "Ux", "Bx", "Ox", "Nx", "Fx"}


def tokens(line):
    return re.findall(r'"[^"]*"|\S+', line[1:])


def eaten_words(path):
    found = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.startswith("."):
                continue
            words = tokens(line.rstrip("\n"))
            for before, word in zip(words, words[1:]):
                if before in QUOTING and word in WORD_MACROS:
                    found.append(f"{path}:{number}: '{word}' after {before} is read as a macro and vanishes "
                                 f"(write \\&{word}): {line.strip()}")
    return found


def nested_quotes(path):
    out = subprocess.run(["mandoc", "-Tutf8", path], capture_output=True, text=True, check=False).stdout
    text = " ".join(re.sub(r".\x08", "", out).split())
    found = []
    for quote_open, quote_close in (("\u201c", "\u201d"), ("\u2018", "\u2019")):
        depth = 0
        for i, ch in enumerate(text):
            if ch == quote_open:
                depth += 1
                if depth > 1:
                    found.append(f"{path}: a quote opens inside another: ...{text[max(0, i - 60):i + 40]}...")
                    depth = 1
            elif ch == quote_close:
                depth = max(0, depth - 1)
    return found


def future_date(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(".Dd "):
                text = line[4:].strip()
                try:
                    day = datetime.datetime.strptime(text, "%B %d, %Y").date()
                except ValueError:
                    return [f"{path}: .Dd {text} is not a date of the form 'December 25, 2026'"]
                # Today where the check runs, or in UTC, whichever is later.
                today = max(datetime.date.today(), datetime.datetime.now(datetime.timezone.utc).date())
                if day > today:
                    return [f"{path}: dated {text}, a day that has not come yet"]
                return []
    return [f"{path}: no .Dd line"]


def main():
    findings = []
    for page in sys.argv[1:]:
        findings += eaten_words(page) + nested_quotes(page) + future_date(page)
    for line in findings:
        print(line)
    if findings:
        print("FAIL: the pages above do not read as written")
        return 1
    print(f"{len(sys.argv) - 1} pages read as rendered: no word taken for a macro, no nested quotes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
