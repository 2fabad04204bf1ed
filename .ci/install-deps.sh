#!/usr/bin/env bash
# CI and its lanes install through the script a developer uses.
exec bash "$(dirname "$0")/../scripts/install-deps.sh" "$@"
