#!/usr/bin/env python3
"""A one-round, few-MiB run of the benchmark, so its measuring and reporting cannot rot unseen:
every path must report its figures, and a relay with a silent connection must stay idle (a relay
that spins while nothing moves shows here as whole percents of a CPU).

    bench/smoke.py BUILD_DIR
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
IDLE_SECONDS = 1.0
IDLE_BOUND = 5.0  # % of one CPU; an idle relay measures about 0.01 %


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="quillet-bench-smoke-") as tmp:
        raw = os.path.join(tmp, "rounds.json")
        run = subprocess.run(
            [sys.executable, os.path.join(HERE, "bench.py"), "--build", build, "--rounds", "1",
             "--bytes", str(2 << 20), "--pings", "200", "--wwr", "20", "--idle",
             str(IDLE_SECONDS), "--json", raw],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=240)
        print(run.stdout)
        if run.returncode != 0:
            print(run.stderr, file=sys.stderr)
            return 1
        with open(raw) as f:
            got = json.load(f)["rounds"][0]
    failures = []
    table = run.stdout[run.stdout.index("every figure"):].splitlines()[2:]
    if sorted(line.split()[0] for line in table) != ["direct", "quillet", "socat"]:
        failures.append("the figure table does not have one line per path: %r" % table)
    for path in ("quillet", "socat"):
        g = got[path]
        for kind in ("bulk", "ping"):
            if g[kind].get("relay_cpu_seconds") is None:
                failures.append("%s: no relay CPU for the %s run" % (path, kind))
        idle = g.get("idle", {})
        if idle.get("relay_cpu_ns") is None or idle.get("seconds", 0) < IDLE_SECONDS:
            failures.append("%s: no idle measurement: %r" % (path, idle))
            continue
        share = idle["relay_cpu_ns"] / 1e9 / idle["seconds"] * 100
        if not 0 <= share < IDLE_BOUND:
            failures.append("%s: %.3f %% of a CPU with a silent connection" % (path, share))
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
