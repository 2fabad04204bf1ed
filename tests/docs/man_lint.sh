#!/bin/sh
# mandoc's lint on every page: any message at warning level or above fails.
# Then every page as man shows it on an 80-column terminal: any troff
# warning (a line it cannot break, say) fails.  Then the rendered text: a
# word that mdoc ate or a quote nested in another fails (man_rendered.py).
#   man_lint.sh MAN_DIR
command -v mandoc >/dev/null || { echo "FAIL: mandoc is not installed"; exit 1; }
command -v man >/dev/null || { echo "FAIL: man is not installed"; exit 1; }
pages=$(ls "$1"/*.[137] 2>/dev/null)
[ -n "$pages" ] || { echo "FAIL: no page in $1"; exit 1; }
# shellcheck disable=SC2086
out=$(mandoc -Tlint -W warning $pages 2>&1)
rc=$?
[ -z "$out" ] && [ "$rc" -eq 0 ] || { echo "$out"; echo "FAIL: mandoc -Tlint (exit $rc)"; exit 1; }
failed=0
for page in $pages; do
  # man's own formatter, as an installed page is shown; stdout is the page.
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  rc=$?
  if [ -n "$warnings" ] || [ "$rc" -ne 0 ]; then
    echo "$page (man exit $rc):"
    echo "$warnings"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || { echo "FAIL: man prints warnings at 80 columns"; exit 1; }
# What lint cannot see: words that mdoc took for macros, nested quotes.
# shellcheck disable=SC2086
python3 "$(dirname "$0")/man_rendered.py" $pages || exit 1
echo "$(echo "$pages" | wc -l) pages, no message at warning level or above, no troff warning at 80 columns"
echo PASS
