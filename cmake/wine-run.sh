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
# program runs: "failed to map the shared user data", exit code 1, no output; once in a CI run it
# failed with no output and no message at all. That is wine's own start-up, not the test: every
# program run this way (GoogleTest's) prints before it can fail, so a failed run that printed
# nothing never started, and is tried again, at most twice. A program that really fails at once
# fails the same way three times. Wine's errors of the one channel are let through to tell the
# known case apart; the program's own output passes unchanged once the run is over.
case $WINEDEBUG in
    -all) WINEDEBUG=-all,err+virtual ;;
esac
errors=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exec wine "$@"
output=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || { rm -f "$errors"; exec wine "$@"; }
trap 'rm -f "$errors" "$output"' EXIT
attempt=1
while :; do
    wine "$@" >"$output" 2>"$errors"
    rc=$?
    if [ $rc -ne 0 ] && [ $attempt -lt 3 ]; then
        if { [ $rc -eq 1 ] && grep -q 'failed to map the shared user data' "$errors"; } ||
            { [ ! -s "$output" ] && [ ! -s "$errors" ]; }; then
            echo "wine-run: wine did not start the program (attempt $attempt, exit $rc), once more" >&2
            attempt=$((attempt + 1))
            continue
        fi
    fi
    cat "$output"
    cat "$errors" >&2
    exit $rc
done
