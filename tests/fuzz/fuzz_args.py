#!/usr/bin/env python3
"""Extra command-line arguments of the fuzz targets, for run.sh and mutants.py.

    tests/fuzz/fuzz_args.py TARGET     prints them, one per line

fuzz_arguments rewrites argument strings of its own process in place (the POSIX provider hands
out the process's real argument vector), so it is started with room for them: SLOTS arguments
of SLOT_BYTES bytes each, which libFuzzer ignores (it ignores flags that begin with "--").
"""

import sys

SLOTS = 6
SLOT_BYTES = 2100  # more than the 2048 bytes of the URL copy


def extra(target):
    if target == 'fuzz_arguments':
        return ['--quillet-slot=' + 's' * (SLOT_BYTES - len('--quillet-slot='))] * SLOTS
    return []


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for a in extra(sys.argv[1]):
        print(a)
