#!/usr/bin/env python3
"""The relay benchmark: quillet against socat and a direct loopback connection.

Each round measures the three paths in a rotating order (so machine noise hits all alike):
full-duplex bulk transfer (the same amount each way at the same time) and one-byte ping-pong
round trips, both driven by quillet_load. For quillet, each round is a fresh process under
`Varnel serve`; the load client presents the nonce itself. Figures are compared within a round
and summarised by the median over the rounds.

Run it through bench/run.sh, which builds what is needed first.
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PATHS = ("quillet", "socat", "direct")
LOG_LINE = re.compile(r"^\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) #(\d+)\] (.*)$")


class BenchError(Exception):
    pass


def parse_fields(line, kind):
    """'kind a=1 b=2' -> {'a': 1.0, 'b': 2.0}"""
    parts = line.split()
    if not parts or parts[0] != kind:
        raise BenchError("unexpected load tool output: %r" % line)
    return {k: float(v) for k, v in (p.split("=", 1) for p in parts[1:])}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Events:
    """The event lines of `Varnel serve`, read on a thread of their own."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append((time.time(), raw.decode("utf-8", "replace").rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.lines.append((time.time(), None))
            self.cond.notify_all()

    def wait_for(self, prefix, timeout):
        """The value after `prefix ` in the first such line, waiting up to timeout seconds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for _, line in self.lines:
                    if line is not None and (line == prefix or line.startswith(prefix + " ")):
                        return line[len(prefix) + 1:]
                if any(line is None for _, line in self.lines):
                    raise BenchError("Varnel ended before %r; events: %s" % (prefix, self.text()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BenchError("no %r from Varnel in %ss; events: %s" %
                                     (prefix, timeout, self.text()))
                self.cond.wait(left)

    def text(self):
        return "; ".join(l for _, l in self.lines if l is not None and not l.startswith("request-raw"))


def read_log(path):
    """[(epoch seconds, message)] of quillet's log."""
    out = []
    with open(path, "rb") as f:
        for raw in f.read().decode("utf-8", "replace").split("\r\n"):
            m = LOG_LINE.match(raw)
            if m:
                y, mo, d, h, mi, s, ms = (int(x) for x in m.groups()[:7])
                t = time.mktime((y, mo, d, h, mi, s, 0, 0, -1)) + ms / 1000.0
                out.append((t, m.group(9)))
    return out


def descendants(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(x) for x in f.read().split()]
    except OSError:
        return []
    out = []
    for k in kids:
        out.append(k)
        out.extend(descendants(k))
    return out


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def status_kib(pid, field, tid=None):
    path = "/proc/%d/status" % pid if tid is None else "/proc/%d/task/%d/status" % (pid, tid)
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    """User plus system time of the whole process, threads that have ended included."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_switches(pid):
    """{tid: voluntary + involuntary context switches} of the threads alive now."""
    out = {}
    try:
        tids = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return out
    for tid in tids:
        v = status_kib(pid, "voluntary_ctxt_switches", tid)
        n = status_kib(pid, "nonvoluntary_ctxt_switches", tid)
        if v is not None and n is not None:
            out[tid] = v + n
    return out


class Sampler:
    """Samples one process every few milliseconds while running: the peaks of VmHWM and VmRSS,
    the context switches of its threads (the last value seen of each) and its CPU time."""

    def __init__(self, pid, interval=0.005):
        self.pid = pid
        self.interval = interval
        self.peak_hwm = None
        self.peak_rss = None
        self.switches_before = thread_switches(pid)
        self.switches = dict(self.switches_before)
        self.cpu_before = cpu_seconds(pid)
        self.cpu = None
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _sample(self):
        hwm = status_kib(self.pid, "VmHWM")
        rss = status_kib(self.pid, "VmRSS")
        if hwm is not None:
            self.peak_hwm = max(self.peak_hwm or 0, hwm)
        if rss is not None:
            self.peak_rss = max(self.peak_rss or 0, rss)
        self.switches.update(thread_switches(self.pid))

    def _run(self):
        while not self.stop_flag.is_set():
            self._sample()
            self.stop_flag.wait(self.interval)

    def switch_count(self):
        return sum(v - self.switches_before.get(t, 0) for t, v in self.switches.items())

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join()
        self._sample()
        after = cpu_seconds(self.pid)
        if after is not None and self.cpu_before is not None:
            self.cpu = after - self.cpu_before


def reap(p, timeout):
    """Waits for a child (killing it after timeout seconds); its resource usage, or None."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            p.returncode = os.waitstatus_to_exitcode(status)
            return usage
        if time.monotonic() > deadline:
            p.kill()
            p.wait()
            return None
        time.sleep(0.005)


def smaps_rollup(pid):
    """The kB figures of /proc/PID/smaps_rollup (Rss, Pss, Anonymous, ...)."""
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    out[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return out


class Bench:
    def __init__(self, args):
        self.args = args
        build = args.build
        self.load = os.path.join(build, "bench", "quillet_load")
        self.quillet = os.path.join(build, "quillet")
        self.varnel = os.path.join(build, "host", "Varnel")
        for p in (self.load, self.quillet, self.varnel):
            if not os.access(p, os.X_OK):
                raise BenchError("missing %s (build the native preset first)" % p)
        self.socat = shutil.which("socat")
        if not self.socat:
            raise BenchError("socat is not installed (Debian package socat)")
        self.started = []  # every process we start, ended by pid at the end
        self.tmp = tempfile.mkdtemp(prefix="quillet-bench-")

    # -- processes ---------------------------------------------------------------------------

    def popen(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.started.append(p)
        return p

    def end_all(self):
        for p in self.started:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_server(self):
        self.server = self.popen([self.load, "server"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        line = self.server.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "port":
            raise BenchError("load server did not report its port")
        self.server_port = int(line[1])

    def client(self, kind, port, nonce=None, retry_ms=0):
        if kind == "bulk":
            argv = [self.load, "bulk", "--port", str(port), "--bytes", str(self.args.bytes)]
            if self.args.one_way:
                argv.append("--one-way")
        else:
            argv = [self.load, "ping", "--port", str(port), "--count", str(self.args.pings)]
        if nonce:
            argv += ["--nonce", nonce]
        if retry_ms:
            argv += ["--retry-ms", str(retry_ms)]
        p = self.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(timeout=self.args.timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise BenchError("%s client timed out" % kind)
        if p.returncode != 0:
            raise BenchError("%s client failed: %s" % (kind, err.decode().strip()))
        return parse_fields(out.decode().strip(), kind)

    # -- the three paths ---------------------------------------------------------------------

    def run_direct(self):
        return {"bulk": self.client("bulk", self.server_port),
                "ping": self.client("ping", self.server_port)}

    def run_socat_once(self, kind):
        port = free_port()
        # socat serves one connection and then ends, so each measurement gets its own.
        wrap = []
        if self.args.wrap_socat:
            wrap = self.args.wrap_socat.replace("{kind}", kind).split()
        p = self.popen(wrap + [self.socat,
                        "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                        "TCP:127.0.0.1:%d" % self.server_port],
                       stdin=subprocess.DEVNULL)
        try:
            result = self.client(kind, port, retry_ms=3000)
        finally:
            usage = reap(p, 5)
        if usage is not None and not self.args.wrap_socat:
            result["relay_cpu_seconds"] = usage.ru_utime + usage.ru_stime
            result["relay_switches"] = usage.ru_nvcsw + usage.ru_nivcsw
        return result

    def run_socat(self):
        return {"bulk": self.run_socat_once("bulk"), "ping": self.run_socat_once("ping")}

    def run_quillet(self, round_no):
        folder = os.path.join(self.tmp, "round%d" % round_no)
        appdata = os.path.join(folder, "appdata")
        temp = os.path.join(folder, "temp")
        os.makedirs(appdata)
        os.makedirs(temp)
        argv = [self.varnel, "serve", "--appdata", appdata, "--temp", temp, "--"]
        if self.args.wrap:
            wrapper = self.args.wrap.split()
            # The stand-in starts its child without a PATH search.
            argv += [shutil.which(wrapper[0]) or wrapper[0]] + wrapper[1:]
        argv += [self.quillet, "ssh://bench@127.0.0.1:%d" % self.server_port]
        launched = time.time()
        host = self.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        events = Events(host.stdout)
        try:
            pid = int(events.wait_for("quillet-pid", 10))
            if self.args.wrap:
                # The stand-in started the wrapper; the figures are those of quillet below it.
                deadline = time.monotonic() + 5
                while True:
                    found = [k for k in [pid] + descendants(pid) if comm(k) == "quillet"]
                    if found or time.monotonic() > deadline:
                        break
                    time.sleep(0.01)
                if not found:
                    raise BenchError("no quillet process below the wrapper")
                pid = found[0]
            port = int(events.wait_for("local-port", 10))
            nonce = events.wait_for("nonce", 10)
            events.wait_for("reply-sent", 10)
            result = {"hwm_before_kib": status_kib(pid, "VmHWM")}
            with Sampler(pid) as bulk:
                result["bulk"] = self.client("bulk", port, nonce=nonce)
            result["rollup"] = smaps_rollup(pid)
            with Sampler(pid) as ping:
                result["ping"] = self.client("ping", port, nonce=nonce)
            result["hwm_bulk_kib"] = bulk.peak_hwm
            result["rss_bulk_kib"] = bulk.peak_rss
            result["hwm_ping_kib"] = ping.peak_hwm
            result["bulk"]["relay_cpu_seconds"] = bulk.cpu
            result["bulk"]["relay_switches"] = bulk.switch_count()
            if self.args.keep_smaps:
                shutil.copy("/proc/%d/smaps" % pid, os.path.join(self.args.keep_smaps,
                                                                  "smaps.round%d" % round_no))
            # Wait until the second relay has been logged as done before ending quillet, so
            # the log shows both relays completed.
            log_path = os.path.join(temp, "quillet.log")
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                done = [m for _, m in read_log(log_path) if m.startswith("relay done")]
                if len(done) >= 2:
                    break
                time.sleep(0.01)
            host.stdin.write(b"close\n")
            host.stdin.flush()
            code = int(events.wait_for("quillet-exit", 10))
            host.stdin.close()
            host.wait(timeout=10)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        log = read_log(log_path)
        messages = [m for _, m in log]
        if code != 0:
            raise BenchError("quillet ended with %d; log: %s" % (code, messages))
        for want in ("local client accepted — relaying", "reconnect accepted — relaying",
                     "control pipe closed — exit"):
            if want not in messages:
                raise BenchError("quillet's log lacks %r: %s" % (want, messages))
        if sum(1 for m in messages if m == "relay done — waiting for reconnect") != 2:
            raise BenchError("quillet's log does not show two finished relays: %s" % messages)
        start = next(t for t, m in log if m == "=== quillet start")
        ok = next(t for t, m in log if m == "reply: ok")
        result["setup_ms"] = (ok - start) * 1000.0
        result["launch_to_ok_ms"] = (ok - launched) * 1000.0
        upto = messages.index("reply: ok")
        result["setup_log"] = [("+%dms" % round((t - start) * 1000), m) for t, m in log[:upto + 1]]
        return result

    # -- the run -----------------------------------------------------------------------------

    def run(self):
        self.start_server()
        rounds = []
        for r in range(self.args.rounds):
            order = PATHS[r % 3:] + PATHS[:r % 3]
            got = {}
            for path in order:
                if path == "quillet":
                    got[path] = self.run_quillet(r)
                elif path == "socat":
                    got[path] = self.run_socat()
                else:
                    got[path] = self.run_direct()
            rounds.append(got)
            print(round_line(r, order, got, self.args.bytes), flush=True)
        return rounds


def mib_s(nbytes, seconds):
    return nbytes / seconds / (1 << 20)


def round_line(r, order, got, nbytes):
    parts = []
    for path in order:
        g = got[path]
        parts.append("%s %.0f MiB/s %.1f us" % (path, mib_s(nbytes, g["bulk"]["seconds"]),
                                                 g["ping"]["mean_us"]))
    q = got["quillet"]
    parts.append("quillet peak %.2f MiB, set-up %.0f ms" % (q["hwm_bulk_kib"] / 1024.0,
                                                            q["setup_ms"]))
    return "round %d: %s" % (r + 1, " | ".join(parts))


def spread(values, fmt):
    return "%s (%s to %s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def summarise(rounds, args):
    n = args.bytes
    moved = n if args.one_way else 2 * n
    direction = "from client to server only" if args.one_way else "each way at once"
    rate = {p: [mib_s(n, g[p]["bulk"]["seconds"]) for g in rounds] for p in PATHS}
    rtt = {p: [g[p]["ping"]["mean_us"] for g in rounds] for p in PATHS}
    rtt_median = {p: [g[p]["ping"]["median_us"] for g in rounds] for p in PATHS}
    q_vs_direct = [g["direct"]["bulk"]["seconds"] / g["quillet"]["bulk"]["seconds"] for g in rounds]
    q_vs_socat = [g["socat"]["bulk"]["seconds"] / g["quillet"]["bulk"]["seconds"] for g in rounds]
    s_vs_direct = [g["direct"]["bulk"]["seconds"] / g["socat"]["bulk"]["seconds"] for g in rounds]
    add_q = [g["quillet"]["ping"]["mean_us"] - g["direct"]["ping"]["mean_us"] for g in rounds]
    add_s = [g["socat"]["ping"]["mean_us"] - g["direct"]["ping"]["mean_us"] for g in rounds]
    add_q_med = [g["quillet"]["ping"]["median_us"] - g["direct"]["ping"]["median_us"]
                 for g in rounds]
    add_s_med = [g["socat"]["ping"]["median_us"] - g["direct"]["ping"]["median_us"]
                 for g in rounds]
    q_minus_s = [g["quillet"]["ping"]["mean_us"] - g["socat"]["ping"]["mean_us"] for g in rounds]
    hwm = [g["quillet"]["hwm_bulk_kib"] / 1024.0 for g in rounds]
    hwm_before = [g["quillet"]["hwm_before_kib"] / 1024.0 for g in rounds]
    setup = [g["quillet"]["setup_ms"] for g in rounds]
    launch = [g["quillet"]["launch_to_ok_ms"] for g in rounds]
    cpu = {p: [g[p]["bulk"]["cpu_seconds"] / g[p]["bulk"]["seconds"] for g in rounds]
           for p in PATHS}

    lines = [
        "",
        "quillet relay benchmark: %d rounds, %s %s, %d one-byte round trips"
        % (len(rounds), human_bytes(n), direction, args.pings),
        "machine: %s, %d cores (nproc)" % (cpu_model(), os.cpu_count() or 0),
        "figures: median over the rounds (lowest to highest)",
        "",
        "bulk, MiB/s %s:" % ("client to server" if args.one_way else "each way"),
    ]
    for p in PATHS:
        lines.append("  %-8s %s" % (p, spread(rate[p], "%.0f")))
    lines += [
        "  quillet / direct  %s" % spread(q_vs_direct, "%.2fx"),
        "  quillet / socat   %s" % spread(q_vs_socat, "%.2fx"),
        "  socat / direct    %s" % spread(s_vs_direct, "%.2fx"),
        "  load client CPU per wall second: " + ", ".join(
            "%s %s" % (p, spread(cpu[p], "%.2f")) for p in PATHS),
        "",
        "round trip, us (mean of each run; median of each run in brackets):",
    ]
    for p in PATHS:
        lines.append("  %-8s %s [%s]" % (p, spread(rtt[p], "%.1f"),
                                         spread(rtt_median[p], "%.1f")))
    lines += [
        "  added by quillet over direct  %s [%s]" % (spread(add_q, "%+.1f"),
                                                     spread(add_q_med, "%+.1f")),
        "  added by socat over direct    %s [%s]" % (spread(add_s, "%+.1f"),
                                                     spread(add_s_med, "%+.1f")),
        "  quillet minus socat           %s" % spread(q_minus_s, "%+.1f"),
        "",
        "relay cost during the bulk run (%s moved in all):" % human_bytes(moved),
    ]
    for p in ("quillet", "socat"):
        cpu_s = [g[p]["bulk"].get("relay_cpu_seconds") for g in rounds]
        sw = [g[p]["bulk"].get("relay_switches") for g in rounds]
        if any(v is None for v in cpu_s + sw):
            lines.append("  %-8s (not measured)" % p)
            continue
        gib = moved / float(1 << 30)
        lines.append("  %-8s CPU %s s per GiB, %s context switches per MiB" % (
            p, spread([c / gib for c in cpu_s], "%.2f"),
            spread([w / (gib * 1024) for w in sw], "%.1f")))
    anon = [g["quillet"]["rollup"].get("Anonymous", 0) / 1024.0 for g in rounds]
    rss_now = [g["quillet"]["rollup"].get("Rss", 0) / 1024.0 for g in rounds]
    pss = [g["quillet"]["rollup"].get("Pss", 0) / 1024.0 for g in rounds]
    lines += [
        "",
        "quillet peak RSS (VmHWM) during the bulk relay: %s MiB (before the first relay %s MiB)"
        % (spread(hwm, "%.2f"), spread(hwm_before, "%.2f")),
        "  after the relay: Rss %s MiB, of it anonymous %s MiB, the rest file pages of the"
        " program and its shared libraries; Pss %s MiB"
        % (spread(rss_now, "%.2f"), spread(anon, "%.2f"), spread(pss, "%.2f")),
        "quillet set-up, \"=== quillet start\" to \"reply: ok\" (log stamps): %s ms"
        % spread(setup, "%.0f"),
        "  launch of the stand-in to \"reply: ok\" (upper bound): %s ms" % spread(launch, "%.0f"),
        "  log of the last round's set-up:",
    ]
    for offset, message in rounds[-1]["quillet"]["setup_log"]:
        lines.append("    %6s  %s" % (offset, message))
    return "\n".join(lines)


def human_bytes(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size and n % size == 0:
            return "%d %s" % (n // size, unit)
    return "%d bytes" % n


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="the CMake binary dir of a native build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--bytes", type=int, default=1 << 30, help="bulk amount each way")
    ap.add_argument("--pings", type=int, default=10000)
    ap.add_argument("--one-way", action="store_true",
                    help="bulk from client to server only (to compare with full duplex)")
    ap.add_argument("--timeout", type=float, default=300, help="seconds per client run")
    ap.add_argument("--json", help="also write every round's raw figures to this file")
    ap.add_argument("--wrap", help="a command to run quillet under (e.g. 'strace -f -c -o F')")
    ap.add_argument("--wrap-socat", help="the same for socat; {kind} becomes bulk or ping")
    ap.add_argument("--keep-smaps", metavar="DIR",
                    help="copy quillet's /proc/PID/smaps here after each round's relays")
    args = ap.parse_args()
    if args.rounds < 1 or args.bytes < 1 or args.pings < 1:
        ap.error("--rounds, --bytes and --pings must be positive")

    bench = None
    try:
        bench = Bench(args)
        rounds = bench.run()
    except BenchError as e:
        print("bench: %s" % e, file=sys.stderr)
        return 1
    finally:
        if bench:
            bench.end_all()
    print(summarise(rounds, args))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "rounds": rounds}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
