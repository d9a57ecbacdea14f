#!/bin/sh
# Runs a command (e.g. ctest --preset mingw) with a persistent wine server for the prefix.
# Starts one only when none serves the prefix, and stops only the one it started.
#   cmake/with-wineserver.sh ctest --preset mingw
. "$(dirname "$0")/wine-common.sh"
export WINEDEBUG="${WINEDEBUG:--all}"

started=0
stop_ours() {
    if [ $started = 1 ]; then
        wineserver -k >/dev/null 2>&1
        started=0
    fi
}
trap stop_ours EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! wine_server_running; then
    wine_server_start "" || { echo "with-wineserver: the wine server did not start" >&2; exit 1; }
    started=1
fi
# A fresh prefix is built on the first run (several seconds): do it here, not inside a test.
wine cmd /c exit >/dev/null 2>&1 </dev/null

"$@"
rc=$?
stop_ours
exit $rc
