#!/bin/sh
# Makes sure the unprivileged account `squatter` exists, for the tests that
# run a process under another user's uid: creates it when run as root, and
# leaves it for the next run.  Without root and without the account, the
# tests that need it skip and say so.
set -u
if entry=$(getent passwd squatter); then
  echo "squatter: $entry"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "no account squatter, and creating one needs root: the tests that need it skip"
  exit 0
fi
# Several runs at once may race to create it: the loser's failure is fine
# when the account then exists.
useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin squatter ||
  echo "useradd failed; maybe another run created the account first"
entry=$(getent passwd squatter) || { echo "FAIL: no account squatter after useradd"; exit 1; }
echo "squatter: $entry"
