#!/usr/bin/env bash
# Builds the vek-ipc tool (with the library and the stand-in base library it
# needs, nothing else) and runs its demo: a listener and a client exchanging
# messages over a UNIX-domain channel and over TCP, with the library's trace.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-demo}
bash scripts/install-deps.sh --build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=OFF -DVEK_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" --target vek-ipc -j "$(nproc)"
echo
exec "$build/tools/vek-ipc/vek-ipc" demo
