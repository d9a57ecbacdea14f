#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds, and runs one real SSH session
# carried by quillet for the host stand-in Varnel, against a throwaway loopback sshd.
#   scripts/demo.sh             native quillet and Varnel
#   scripts/demo.sh --windows   quillet.exe and Varnel.exe under Wine (ssh, sshd and the
#                               nonce-presenting proxy stay native)
# It leaves nothing running and no file outside its temporary folder, the build trees and the
# Wine prefix, also when interrupted.
# shellcheck disable=SC2317  # the cleanup functions run from the traps
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

windows=0
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  *) echo "usage: scripts/demo.sh [--windows]" >&2; exit 2 ;;
esac

helper_pid=""
wineserver_pid=""

# The pid of the wine server that serves the prefix, if one does. A server works in the folder
# server-<device>-<inode> of the prefix (in hex); the same rule as cmake/wine-common.sh.
wineserver_of_prefix() {
  local prefix=$WINEPREFIX dev ino tag proc exe cwd
  [ -d "$prefix" ] || return 1
  read -r dev ino < <(stat -L -c '%d %i' "$prefix") || return 1
  tag=$(printf 'server-%x-%x' "$dev" "$ino")
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case ${exe##*/} in wineserver*) ;; *) continue ;; esac
    cwd=$(readlink "$proc/cwd" 2>/dev/null) || continue
    case $cwd in */"$tag") [ -S "$cwd/socket" ] && { echo "${proc#/proc/}"; return 0; } ;; esac
  done
  return 1
}

# Wine processes of the prefix (their environment names it): only used for a server this
# script started, so all of them are its clients.
wine_processes_of_prefix() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$proc" = "/proc/$$" ] && continue
    tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    case $(readlink "$proc/exe" 2>/dev/null) in */wine*) echo "${proc#/proc/}" ;; esac
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$helper_pid" ] && kill -0 "$helper_pid" 2>/dev/null; then
    kill -TERM "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  # Only a wine server this script started. It ends by itself a few seconds after its last
  # client and takes Wine's service processes with it; what is left after that is ended by pid.
  if [ -n "$wineserver_pid" ] && kill -0 "$wineserver_pid" 2>/dev/null; then
    echo "==> waiting for the wine server it started (pid $wineserver_pid) to shut down"
    for _ in $(seq 150); do kill -0 "$wineserver_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$wineserver_pid" 2>/dev/null; then
      kill -TERM "$wineserver_pid" 2>/dev/null || true
      sleep 0.5
      local left
      mapfile -t left < <(wine_processes_of_prefix)
      kill -KILL "$wineserver_pid" "${left[@]}" 2>/dev/null || true
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() { printf '==> %s\n' "$*"; }

build() {
  local preset=$1 dir=$root/build/$1
  mkdir -p "$dir"
  step "building the $preset preset (log: build/$preset/demo-build.log)"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$dir/demo-build.log" 2>&1; then
    tail -n 40 "$dir/demo-build.log" >&2
    echo "demo: the $preset build failed" >&2
    exit 1
  fi
}

step "checking the Debian packages it needs (scripts/install-deps.sh)"
scripts/install-deps.sh
build native
helper_args=(--build "$root/build/native")
if [ $windows = 1 ]; then
  build mingw
  # The checkout's own prefix unless the caller names one: never the user's ~/.wine.
  export WINEDEBUG=${WINEDEBUG:--all} WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
  if wineserver_of_prefix >/dev/null; then
    step "using the wine server that already serves the prefix (pid $(wineserver_of_prefix))"
  else
    mkdir -p "$WINEPREFIX"
    # Detached from our output, so that nothing waits on it. It outlives each wine run by a few
    # seconds (the runs follow each other closely) and then shuts down the prefix cleanly.
    (wineserver -p5 </dev/null >/dev/null 2>&1 &)
    for _ in $(seq 100); do wineserver_pid=$(wineserver_of_prefix) && break; sleep 0.1; done
    [ -n "$wineserver_pid" ] || { echo "demo: the wine server did not start" >&2; exit 1; }
    step "started a wine server (pid $wineserver_pid) for $WINEPREFIX"
  fi
  step "preparing the Wine prefix"
  wine cmd /c exit </dev/null >/dev/null 2>&1
  helper_args=(--build "$root/build/mingw" --windows --native-build "$root/build/native")
fi

/usr/bin/python3 "$root/scripts/demo_session.py" "${helper_args[@]}" &
helper_pid=$!
rc=0
wait "$helper_pid" || rc=$?
helper_pid=""
exit "$rc"
