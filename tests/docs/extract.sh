# Extraction of the examples from the docs' own text, sourced by the checks.
#
# readme_script FILE: a bash script of FILE's examples in their order.  Every
# block fenced with ```sh runs as it stands, unless the line right before its
# fence is "<!-- not run: REASON -->"; a fenced block right after a line
# "<!-- file: NAME -->" is written to NAME at that point.
readme_script() {
  awk '
    function strip(s) { return substr(s, 1, indent) ~ /^ *$/ ? substr(s, indent + 1) : s }
    !infence && match($0, /^ *```/) {
      indent = RLENGTH - 3
      lang = substr($0, RLENGTH + 1)
      infence = 1
      mode = "skip"
      if (prev ~ /^ *<!-- not run: [^ ].*-->$/) {
        mode = "skip"
      } else if (prev ~ /^ *<!-- file: [^ ]+ -->$/) {
        mode = "file"
        name = prev
        sub(/^ *<!-- file: /, "", name)
        sub(/ -->$/, "", name)
        print "cat > \x27" name "\x27 <<\x27VEK_DOC_EOF\x27"
      } else if (lang == "sh") {
        mode = "sh"
        print "echo \"=== " FILENAME " line " NR "\""
      }
      prev = $0
      next
    }
    infence && $0 ~ /^ *```$/ {
      infence = 0
      if (mode == "file") print "VEK_DOC_EOF"
      prev = $0
      next
    }
    infence && mode != "skip" { print strip($0) }
    { prev = $0 }
    END { if (infence) print "echo \"unclosed fence in " FILENAME "\"; exit 99" }
  ' "$1"
}

# fenced_blocks FILE LANG: the text of every block of FILE fenced as
# ```LANG, in their order, unindented as readme_script does.
fenced_blocks() {
  awk -v want="$2" '
    function strip(s) { return substr(s, 1, indent) ~ /^ *$/ ? substr(s, indent + 1) : s }
    !infence && match($0, /^ *```/) {
      indent = RLENGTH - 3
      infence = 1
      keep = substr($0, RLENGTH + 1) == want
      next
    }
    infence && $0 ~ /^ *```$/ { infence = 0; next }
    infence && keep { print strip($0) }
  ' "$1"
}

# file_block FILE NAME: the block right after the line "<!-- file: NAME -->".
file_block() {
  awk -v want="<!-- file: $2 -->" '
    function strip(s) { return substr(s, 1, indent) ~ /^ *$/ ? substr(s, indent + 1) : s }
    !infence && match($0, /^ *```/) {
      indent = RLENGTH - 3
      infence = 1
      line = prev
      sub(/^ */, "", line)
      keep = line == want
      prev = $0
      next
    }
    infence && $0 ~ /^ *```$/ { infence = 0; prev = $0; next }
    infence && keep { print strip($0) }
    { prev = $0 }
  ' "$1"
}

# man_blocks PAGE WHERE: the literal blocks of an mdoc page with the roff
# escapes undone, each followed by a line "#---".  WHERE is "examples" (the
# blocks of the EXAMPLES section), "file-scope" (those blocks of it that come
# right after a comment line ".\" at file scope": C that defines what the
# other blocks call, such as a callback) or "programs" (blocks anywhere that
# hold a whole C program).  "examples" leaves the file-scope blocks out.  A
# block right after a comment line ".\" not run: REASON" is left out.
man_blocks() {
  awk -v where="$2" '
    /^\.Sh / { section = substr($0, 5) }
    /^\.Bd -literal/ {
      inblock = 1
      keep = prev !~ /^\.\\" not run: /
      top = prev ~ /^\.\\" at file scope$/
      text = ""
      prev = $0
      next
    }
    inblock && /^\.Ed/ {
      inblock = 0
      if (where == "examples") wanted = section == "EXAMPLES" && !top
      else if (where == "file-scope") wanted = section == "EXAMPLES" && top
      else wanted = text ~ /int main\(/
      if (keep && wanted) printf "%s#---\n", text
      prev = $0
      next
    }
    inblock {
      line = $0
      gsub(/\\e/, "\\", line)
      gsub(/\\-/, "-", line)
      gsub(/\\\(aq/, "\x27", line)
      gsub(/\\&/, "", line)
      text = text line "\n"
    }
    { prev = $0 }
  ' "$1"
}

# The prelude of every generated script: stop at the first failing command,
# show each command, and end every background job the examples started.
script_prelude() {
  cat <<'PRELUDE'
set -e
set -x
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true' EXIT
PRELUDE
}

# lock_default_endpoints SECONDS: takes the machine-wide lock of the endpoints
# the docs' examples use as written (their socket ids, the default TCP
# ports), waiting at most SECONDS for another run to let go of it.  The lock
# is a file under /tmp, shared by every clone and build tree on the machine
# (CTest's RESOURCE_LOCK guards one run only); it is held on descriptor 9
# until the script exits.
lock_default_endpoints() {
  local lock=/tmp/vek-default-endpoints.lock
  [ -e "$lock" ] || (umask 0 && : >>"$lock") 2>/dev/null
  exec 9<"$lock" || { echo "FAIL: cannot open the endpoint lock $lock"; exit 1; }
  if ! flock -n 9; then
    echo "waiting for the endpoint lock $lock (another run is using the examples' endpoints)"
    flock -w "$1" 9 || { echo "FAIL: another run held the endpoint lock $lock for more than $1 s"; exit 1; }
  fi
}
