#!/usr/bin/env bash
# The relay benchmark in one command: builds what it needs in the native preset, then measures
# quillet, socat and a direct loopback connection in interleaved rounds (bench/bench.py).
#   bench/run.sh                       5 rounds, 1 GiB each way, 10 000 round trips
#   bench/run.sh --rounds 9 --json F   options of bench/bench.py (see --help)
# QUILLET_BUILD_DIR=DIR measures another configured, optimised native build instead.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUILLET_BUILD_DIR:-build/native}
if ! command -v socat >/dev/null; then
  echo "bench: socat is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" != build/native ]; then
    echo "bench: $build is not a configured build directory" >&2
    exit 1
  fi
  cmake --preset native >/dev/null
fi
# Figures of a sanitizer or debug build say nothing about the relay.
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
sanitizer=$(sed -n 's/^QUILLET_SANITIZER:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -n "$sanitizer" ] || { [ "$type" != Release ] && [ "$type" != RelWithDebInfo ]; }; then
  echo "bench: $build is a ${sanitizer:-$type} build; use an optimised one" >&2
  exit 1
fi
cmake --build "$build" --target quillet Varnel quillet_load >/dev/null
exec /usr/bin/python3 bench/bench.py --build "$build" "$@"
