#!/bin/sh
# Runs a cross-built executable under Wine, quietly. A wine server that wine starts by itself
# inherits our output, and ctest then waits for it to end; so when none serves the prefix yet,
# one is started first, detached, and it ends by itself a minute after its last client.
. "$(dirname "$0")/wine-common.sh"
export WINEDEBUG="${WINEDEBUG:--all}"
wine_server_running || wine_server_start 60 || echo "wine-run: no wine server" >&2
exec wine "$@"
