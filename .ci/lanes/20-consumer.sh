#!/usr/bin/env bash
# Installs the library, the peer kit, the stand-in and the tool into a
# temporary prefix and builds and runs the consumer project against that tree
# twice: through the CMake package and through pkg-config; the kit's consumer
# three times: through the CMake package, through pkg-config with the
# stand-in, and through `pkg-config --cflags --libs vek_peer` alone with a
# base library of its own; the example services daemon through pkg-config;
# builds the README's CMake block and its example.c as written and runs the
# example against the installed tool's listener; then runs the installed
# tool, which the tools-on build must have installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lane.sh
lane_begin consumer
bash .ci/install-deps.sh pkgconf libcli11-dev

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
jobs=$(nproc)

# The library, the stand-in and the tool only: the tests were built and run already.
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=OFF -DVEK_BUILD_TOOLS=ON
cmake --build "$work/build" -j "$jobs"
cmake --install "$work/build" --prefix "$prefix"

echo "--- installed tree"
(cd "$prefix" && find . -type f -o -type l | sort)
for link in libvek_linux_common.so libvek_linux_common.so.11 libvek_peer.so libvek_peer.so.1; do
  [ -L "$prefix/lib/$link" ] || { echo "missing SONAME link $link"; exit 1; }
done

echo "--- consumer through the CMake package"
cmake -S tests/consumer -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/consumer-cmake"
"$work/consumer-cmake/vek_consumer"
lane_pass

echo "--- consumer through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pkg-config --modversion vek_linux_common
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/vek_consumer_pc" tests/consumer/consumer.c \
  $(pkg-config --cflags --libs vek_linux_common vek_base_standin)
LD_LIBRARY_PATH=$prefix/lib "$work/vek_consumer_pc"
lane_pass

echo "--- kit consumer through the CMake package (component peer)"
cmake -S tests/consumer_peer -B "$work/peer-cmake" -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/peer-cmake"
"$work/peer-cmake/vek_peer_consumer"
lane_pass

echo "--- kit consumer through pkg-config, with the stand-in"
pkg-config --modversion vek_peer
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/vek_peer_consumer_pc" tests/consumer_peer/peer_consumer.c \
  $(pkg-config --cflags --libs vek_peer vek_base_standin)
LD_LIBRARY_PATH=$prefix/lib "$work/vek_peer_consumer_pc"
lane_pass

echo "--- kit consumer through pkg-config vek_peer alone, with a base library of its own"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/vek_peer_consumer_alone" tests/consumer_peer/peer_consumer.c \
  tests/consumer_peer/own_base.c $(pkg-config --cflags --libs vek_peer)
LD_LIBRARY_PATH=$prefix/lib "$work/vek_peer_consumer_alone"
lane_pass

# The example services daemon, as an integrator builds it: its source and the
# installed tree alone (the peer kit's pkg-config file brings the platform
# layer; the stand-in stands for the product's base library).  It must come
# up, answer and stop on SIGTERM with 0.
echo "--- example daemon through pkg-config vek_peer"
pkg-config --modversion vek_peer
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/services_daemon" examples/services_daemon.c \
  $(pkg-config --cflags --libs vek_peer vek_base_standin)
LD_LIBRARY_PATH=$prefix/lib "$work/services_daemon" -i "lane$$" -c 0 -m 0 >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do grep -q ' ready$' "$work/daemon.log" && break; sleep 0.1; done
LD_LIBRARY_PATH=$prefix/lib "$prefix/bin/vek-ipc" send 1 "echo from the lane" --id "lane$$" --wait 5000
kill -TERM "$daemon"
wait "$daemon" || { cat "$work/daemon.log"; echo "the example daemon exited $? after SIGTERM"; exit 1; }
[ ! -e "/tmp/veks_client_listener_lane$$" ] || { echo "the example daemon left its socket file"; exit 1; }
lane_pass

# What the README tells a host project to write, as written: its CMake blocks
# in a project around them (the blocks name the targets app and daemon), and
# its example.c, which it runs against the installed tool's listener.
echo "--- the README's CMake block and example.c"
readme_project=$work/readme-project
mkdir -p "$readme_project"
. tests/docs/extract.sh
fenced_blocks README.md cmake >"$work/readme.cmake"
file_block README.md example.c >"$readme_project/example.c"
if [ ! -s "$work/readme.cmake" ] || [ ! -s "$readme_project/example.c" ]; then
  lane_fail "README.md has no \`\`\`cmake block or no <!-- file: example.c --> block"
else
  {
    echo "cmake_minimum_required(VERSION 3.16)"
    echo "project(vek_readme_example LANGUAGES C)"
    echo "add_executable(app example.c)"
    # The kit's block names the daemon, which the README points to in
    # examples/; the base library it leaves to the host is the stand-in.
    echo "add_executable(daemon $PWD/examples/services_daemon.c)"
    cat "$work/readme.cmake"
    echo "target_link_libraries(daemon PRIVATE vek::vek_base_standin)"
  } >"$readme_project/CMakeLists.txt"
  cat "$readme_project/CMakeLists.txt"
  if cmake -S "$readme_project" -B "$work/readme-build" -DCMAKE_PREFIX_PATH="$prefix" &&
      cmake --build "$work/readme-build"; then
    lane_pass
  else
    lane_fail "the README's CMake block does not build example.c against the installed tree"
  fi
fi
if [ -x "$work/readme-build/app" ]; then
  # The example's socket id is the README's own: a fixed endpoint, taken
  # under the machine-wide lock that the docs' examples share.
  lock=/tmp/vek-default-endpoints.lock
  [ -e "$lock" ] || (umask 0 && : >>"$lock")
  answer=$(flock -w 300 "$lock" bash -c '
    "$1/bin/vek-ipc" listen client --id example --echo >"$2/listener.log" 2>&1 &
    listener=$!
    for _ in $(seq 100); do [ -S /tmp/veks_client_listener_example ] && break; sleep 0.05; done
    LD_LIBRARY_PATH=$1/lib "$2/readme-build/app"
    status=$?
    kill "$listener"; wait "$listener"
    exit "$status"' _ "$prefix" "$work") || true
  echo "$answer"
  if [ "$answer" = "answer: hello, services daemon" ]; then
    lane_pass
  else
    cat "$work/listener.log"
    lane_fail "the README's example.c, built by its CMake block, got no answer from vek-ipc listen"
  fi
fi

# The build above switched the tools on, so the tool must be in the tree.
echo "--- installed tool"
if [ ! -x "$prefix/bin/vek-ipc" ]; then
  echo "vek-ipc was built (VEK_BUILD_TOOLS=ON) but is not installed at $prefix/bin/vek-ipc"
  exit 1
fi
"$prefix/bin/vek-ipc" --help >/dev/null
echo "vek-ipc runs from the installed tree"
lane_pass
lane_end
