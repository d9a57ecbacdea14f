#!/bin/sh
# Runs a cross-built executable under Wine, quietly. Whatever wine starts by itself -- its server
# and the prefix's background processes -- inherits our output, and ctest then waits for them to
# end. So when no server serves the prefix yet, one is started first, detached, together with the
# background processes (one empty run); the server ends by itself a minute after its last client.
. "$(dirname "$0")/wine-common.sh"
export WINEDEBUG="${WINEDEBUG:--all}"
if ! wine_server_running; then
    if wine_server_start 60; then
        wine cmd /c exit </dev/null >/dev/null 2>&1
    else
        echo "wine-run: no wine server" >&2
    fi
fi
exec wine "$@"
