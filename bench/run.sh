#!/usr/bin/env bash
# The relay benchmark in one command: builds what it needs in the native preset, then measures
# quillet, socat and a direct loopback connection in interleaved rounds (bench/bench.py).
#   bench/run.sh                       5 rounds, 1 GiB each way, 10 000 round trips
#   bench/run.sh --rounds 9 --json F   options of bench/bench.py (see --help)
#   bench/run.sh --variant new=build/native --variant old=DIR --variant wine=build/mingw
#                                      several quillet builds in the same rounds (a mingw build
#                                      runs quillet.exe under Wine)
#   bench/run.sh --wwr 2000 --ssh 268435456
#                                      write-write-read exchanges, an ssh transfer each way
#                                      (with the relay's CPU during it)
#   bench/run.sh --idle 5              the idle connection's time (default 3 s; 0 skips it)
# The summary ends with one line per path: each figure with its ratio to socat and to direct
# from the same rounds, the relay's CPU per GiB and per round trip, context switches, peak RSS,
# CPU while idle, write-write-read p99 and the delayed-ACK band.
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
check_optimised() {
  local type sanitizer
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt")
  sanitizer=$(sed -n 's/^QUILLET_SANITIZER:[A-Z]*=//p' "$1/CMakeCache.txt")
  if [ -n "$sanitizer" ] || { [ "$type" != Release ] && [ "$type" != RelWithDebInfo ]; }; then
    echo "bench: $1 is a ${sanitizer:-$type} build; use an optimised one" >&2
    exit 1
  fi
}
check_optimised "$build"
cmake --build "$build" --target quillet Varnel quillet_load >/dev/null

# Every variant's build is brought up to date too.
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --variant) variant=${args[i + 1]:-} ;;
    --variant=*) variant=${args[i]#--variant=} ;;
    *) continue ;;
  esac
  dir=${variant#*=}
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "bench: $dir is not a configured build directory" >&2
    exit 1
  fi
  check_optimised "$dir"
  cmake --build "$dir" --target quillet Varnel >/dev/null
done
exec /usr/bin/python3 bench/bench.py --build "$build" "$@"
