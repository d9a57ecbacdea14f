#!/usr/bin/env bash
# Checks the hand-over model (handover.pml) with spin, exhaustively.
#   check.sh safety             every assertion in every interleaving: no error, search complete
#   check.sh progress           the relay_starts claim, with weak fairness (-DPROGRESS)
#   check.sh finds MACRO TEXT   with -DMACRO (a mend taken out of the model), the search must
#                               find the assertion TEXT violated; prints the shortest trail
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
mode=${1:?safety, progress or finds}
spin=${SPIN:-spin}
cc=${CC:-cc}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/handover.pml" "$work/"
cd "$work"

defines=()
cflags=(-O2 -DMEMLIM=2048)
run=(./pan -m200000)
case "$mode" in
  safety)
    cflags+=(-DSAFETY -DNOCLAIM -DCOLLAPSE) ;;
  progress)
    defines+=(-DPROGRESS)
    cflags+=(-DCOLLAPSE -DNFAIR=3)
    run+=(-a -f) ;;
  finds)
    defines+=("-D${2:?macro}")
    expected=${3:?assertion text}
    cflags+=(-DSAFETY -DNOCLAIM -DBFS) ;; # breadth first: the shortest counterexample
  *)
    echo "unknown mode $mode" >&2
    exit 2 ;;
esac

"$spin" "${defines[@]}" -a handover.pml >/dev/null
"$cc" "${cflags[@]}" -o pan pan.c
set +e
"${run[@]}" >pan.out 2>&1
set -e
cat pan.out

incomplete() {
  grep -Eiq 'max search depth too small|reached -DMEMLIM bound|out of memory|search not completed' pan.out
}

if [ "$mode" != finds ]; then
  if incomplete; then
    echo "FAIL: the search did not cover the whole state space" >&2
    exit 1
  fi
  if ! grep -Eq 'errors: 0$' pan.out; then
    echo "FAIL: spin found an error; the trail:" >&2
    "$spin" "${defines[@]}" -t -p handover.pml >&2 || true
    exit 1
  fi
  echo "OK: $mode holds in every interleaving"
  exit 0
fi

if ! tr -s ' ' <pan.out | grep -Fq "assertion violated $expected"; then
  echo "FAIL: with -D$2 the search did not find the violation of $expected" >&2
  exit 1
fi
echo
echo "=== with -D$2: the shortest trail to the violation"
"$spin" "${defines[@]}" -t -p handover.pml
echo "OK: with -D$2 the model finds the fault"
