#!/usr/bin/env bash
# Runs every fuzz target for DURATION_SECONDS on a copy of its seed corpus; fails on any crash or
# any answer that differs from the target's own reading of the rules.
#   tests/fuzz/run.sh 10                       (after: cmake --preset fuzz && cmake --build --preset fuzz)
#   QUILLET_FUZZ_BUILD=/path/to/build tests/fuzz/run.sh 60
set -euo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 DURATION_SECONDS" >&2
  exit 2
fi
seconds=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${QUILLET_FUZZ_BUILD:-$root/build/fuzz}
targets=(fuzz_target_url fuzz_json fuzz_advert fuzz_reply fuzz_arguments fuzz_request)

work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
for t in "${targets[@]}"; do
  bin=$build/tests/fuzz/$t
  if [ ! -x "$bin" ]; then
    echo "missing $bin: build the fuzz preset first" >&2
    exit 2
  fi
  corpus=$work/$t/corpus
  artifacts=$root/build/fuzz-artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  cp "$here/corpus/$t/"* "$corpus/"
  mapfile -t extra < <(python3 "$here/fuzz_args.py" "$t")
  echo "=== $t for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${extra[@]}" "$corpus" > "$work/$t.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done ' "$work/$t.log" || true
  else
    echo "FAILED: $t (crash input in $artifacts)"
    tail -n 40 "$work/$t.log"
    failed=1
  fi
done

if [ $failed -ne 0 ]; then
  exit 1
fi
echo "all fuzz targets ran ${seconds}s without a crash"
