#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, checks the format, builds
# every preset and runs its tests (native, asan, tsan, mingw under Wine), then the fuzzers.
#   scripts/test.sh            everything
#   scripts/test.sh native     only the named presets (native asan tsan mingw fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native asan tsan mingw fuzz)
fuzz_seconds=${QUILLET_FUZZ_SECONDS:-15}

scripts/install-deps.sh
scripts/check-format.sh

step() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

for preset in "${presets[@]}"; do
  step "configure + build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  case "$preset" in
    fuzz)
      step "fuzz ${fuzz_seconds}s per target"
      tests/fuzz/run.sh "$fuzz_seconds"
      step "planted faults: each caught by its fuzz target"
      tests/fuzz/mutants.py
      ;;
    mingw)
      step "ctest $preset (under Wine)"
      cmake/with-wineserver.sh ctest --preset "$preset"
      ;;
    *)
      step "ctest $preset"
      ctest --preset "$preset"
      ;;
  esac
done
step "all green"
