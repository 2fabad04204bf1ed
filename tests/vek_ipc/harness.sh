# Shared by the shell checks of vek-ipc (sourced): a work folder and the
# background processes removed on exit, pass/fail/skip, and waiting for a
# line.  Exit 0 pass, 1 fail, 77 skipped (with the reason printed).
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
  # A listener killed above cannot remove its socket file: those of this
  # check's own ids (two letters and this shell's pid) go here.
  find /tmp -maxdepth 1 -type s -name "vek*_listener_[a-z][a-z]$$" -delete 2>/dev/null
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

# Waits for a line matching REGEX in FILE, up to 30 s (emulated targets start slowly).
await_line() {
  local file=$1 pattern=$2
  for _ in $(seq 300); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$file"
  fail "no line matching '$pattern' in $file"
}

# A tool of the tree must run on the tree's library, never on a copy that
# the packages installed: its --version names the file the loader opened.
# TOOL is the tool, run under RUNNER (an emulator) when one is given.
tree_library_only() {
  local tool=$1
  shift
  case $tool in
  /usr/*) return 0 ;;  # an installed tool is meant to use the installed library
  esac
  local want loaded
  want=$(cd "$(dirname "$tool")/../../src" 2>/dev/null && pwd) || fail "no src/ beside the tool $tool"
  loaded=$("$@" "$tool" --version | sed -n 's/^library: .*loaded from \(.*\)$/\1/p')
  [ -n "$loaded" ] || fail "$tool --version does not say which library it loaded"
  [ "$(dirname "$loaded")" = "$want" ] || fail "$tool loaded $loaded, not the tree's library in $want"
}
