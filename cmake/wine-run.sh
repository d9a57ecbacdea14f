#!/bin/sh
# Runs a cross-built test executable under Wine, quietly.
WINEDEBUG=${WINEDEBUG:--all} exec wine "$@"
