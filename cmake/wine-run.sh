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

# Now and then (a few times in ten thousand starts, on a loaded machine) wine fails before the
# program runs: "failed to map the shared user data", exit code 1, no output. That is wine's own
# start-up, not the test, so such a start is tried again, at most twice. Wine's errors of that
# one channel are let through to tell it apart; the program's own output passes unchanged.
case $WINEDEBUG in
    -all) WINEDEBUG=-all,err+virtual ;;
esac
errors=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exec wine "$@"
trap 'rm -f "$errors"' EXIT
attempt=1
while :; do
    wine "$@" 2>"$errors"
    rc=$?
    if [ $rc -eq 1 ] && [ $attempt -lt 3 ] &&
        grep -q 'failed to map the shared user data' "$errors"; then
        echo "wine-run: wine did not start the program (attempt $attempt), once more" >&2
        attempt=$((attempt + 1))
        continue
    fi
    cat "$errors" >&2
    exit $rc
done
