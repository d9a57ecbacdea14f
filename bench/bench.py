#!/usr/bin/env python3
"""The relay benchmark: quillet against socat and a direct loopback connection.

Each round measures every path in a rotating order (so machine noise hits all alike):
full-duplex bulk transfer (the same amount each way at the same time) and one-byte ping-pong
round trips, both driven by quillet_load; optionally write-write-read exchanges both ways
(--wwr), a connection left idle (--idle, the relay's CPU while nothing moves) and a real SSH
transfer each way through a throwaway sshd (--ssh, with the relay's CPU). The paths are socat,
direct, and one or more quillet builds (--variant NAME=BUILD; a mingw build runs quillet.exe
under Varnel.exe in Wine). For quillet, each round is a fresh process under `Varnel serve`; the
load client presents the nonce itself, and ssh gets its connection from a ProxyUseFdpass helper
that presents it, so no stdio hop is added. Figures are compared within a round and summarised
by the median over the rounds.

Run it through bench/run.sh, which builds what is needed first.
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

FIXED_PATHS = ("socat", "direct")
# The load server's session header (bench/load.cpp): magic "QLD1", mode, count.
LOAD_MAGIC = 0x31444c51
LOAD_MODE_ECHO = 2
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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


def run_nanoseconds(pid):
    """{tid: CPU time in ns} of the threads alive now (schedstat: not rounded to clock ticks, so
    a few seconds of an idle relay still show), or None."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[tid] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return out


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


class Variant:
    """One quillet build to measure: native (quillet, host/Varnel) or mingw (quillet.exe and
    host/Varnel.exe, run under Wine)."""

    def __init__(self, name, build):
        self.name = name
        self.build = build
        exe = os.path.join(build, "quillet.exe")
        self.wine = os.path.isfile(exe)
        if self.wine:
            self.quillet = exe
            self.varnel = os.path.join(build, "host", "Varnel.exe")
            if not shutil.which("wine"):
                raise BenchError("variant %s needs wine" % name)
        else:
            self.quillet = os.path.join(build, "quillet")
            self.varnel = os.path.join(build, "host", "Varnel")
        for p in (self.quillet, self.varnel):
            if not os.path.isfile(p):
                raise BenchError("variant %s: missing %s" % (name, p))


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def parse_variant(text):
    name, sep, build = text.partition("=")
    if not sep or not name or not build or name in FIXED_PATHS or not name.isidentifier():
        raise argparse.ArgumentTypeError("--variant takes NAME=BUILD (NAME not socat/direct)")
    return name, build


class Bench:
    def __init__(self, args):
        self.args = args
        self.load = os.path.join(args.build, "bench", "quillet_load")
        if not os.access(self.load, os.X_OK):
            raise BenchError("missing %s (build the native preset first)" % self.load)
        variants = args.variant or [("quillet", args.build)]
        self.variants = {name: Variant(name, build) for name, build in variants}
        if len(self.variants) != len(variants):
            raise BenchError("two variants of the same name")
        self.paths = tuple(self.variants) + FIXED_PATHS
        self.socat = shutil.which("socat")
        if not self.socat:
            raise BenchError("socat is not installed (Debian package socat)")
        self.started = []  # every process we start, ended by pid at the end
        self.tmp = tempfile.mkdtemp(prefix="quillet-bench-")
        self.sshd = None
        self.sandbox = None
        if args.ssh:
            sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
            import harness  # noqa: E402  (the tests' throwaway sshd)
            self.sandbox = harness.Sandbox(prefix="quillet-bench-sshd-")
            self.sshd = harness.Sshd(self.sandbox)
            self.ssh_source = os.path.join(self.tmp, "ssh-upload")
            with open(self.ssh_source, "wb") as f:
                f.truncate(args.ssh)
        if any(v.wine for v in self.variants.values()):
            sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
            import harness  # noqa: E402
            os.environ["WINEPREFIX"] = harness.wine_prefix()  # never the user's ~/.wine
            harness.ensure_wineserver()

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
        if self.sandbox:
            self.sandbox.close()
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
        elif kind == "wwr":
            argv = [self.load, "wwr", "--port", str(port), "--count", str(self.args.wwr)]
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

    def idle_client(self, port, cpu_ns, nonce=None, retry_ms=0):
        """Opens an echo session through `port`, checks that a byte comes back, then leaves the
        connection idle for --idle seconds: {"seconds": s, "relay_cpu_ns": ns} with the relay's
        CPU over that time, from cpu_ns() ({thread: CPU so far in ns}, or None). Only threads
        alive at both ends count: an earlier relay's threads may end meanwhile, and the idle
        relay's own were running before the first look."""
        until = time.monotonic() + retry_ms / 1000.0
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=self.args.timeout)
                break
            except ConnectionRefusedError:
                if time.monotonic() >= until:
                    raise BenchError("idle client: connection refused")
                time.sleep(0.002)
        with sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            first = bytes.fromhex(nonce) if nonce else b""
            sock.sendall(first + struct.pack("<IIQ", LOAD_MAGIC, LOAD_MODE_ECHO, 0) + b"i")
            if sock.recv(1) != b"i":
                raise BenchError("idle client: the echo did not come back")
            before = cpu_ns()
            t0 = time.monotonic()
            time.sleep(self.args.idle)
            after = cpu_ns()
            seconds = time.monotonic() - t0
        if before is None or after is None:
            return {"seconds": seconds}
        return {"seconds": seconds,
                "relay_cpu_ns": sum(after[t] - before[t] for t in after if t in before)}

    def kinds(self):
        return ("bulk", "ping") + (("wwr",) if self.args.wwr else ())

    # -- ssh ---------------------------------------------------------------------------------

    def ssh_transfer(self, port, nonce=None, ways=("down", "up")):
        """A download and an upload (or the `ways` asked for) of --ssh bytes through ssh, whose
        ProxyUseFdpass helper connects to `port` (presenting `nonce`): {"down": s, "up": s}."""
        proxy = "%s fdpass --port %d --retry-ms 3000" % (self.load, port)
        if nonce:
            proxy += " --nonce " + nonce
        base = ["ssh", "-F", "/dev/null",
                "-o", "UserKnownHostsFile=%s" % self.sshd.known_hosts,
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no",
                "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                "-o", "IdentityFile=%s" % self.sshd.user_key, "-o", "LogLevel=ERROR",
                "-o", "ProxyCommand=%s" % proxy, "-o", "ProxyUseFdpass=yes",
                "-p", str(self.sshd.port), "%s@127.0.0.1" % self.sshd.user]
        out = {}
        n = self.args.ssh
        for way, command, stdin in (("down", "head -c %d /dev/zero" % n, None),
                                    ("up", "cat > /dev/null", self.ssh_source)):
            if way not in ways:
                continue
            src = open(stdin, "rb") if stdin else subprocess.DEVNULL
            t0 = time.monotonic()
            p = self.popen(base + [command], stdin=src, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
            got = 0
            while True:
                chunk = p.stdout.read(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
            err = p.stderr.read()
            p.wait(timeout=self.args.timeout)
            seconds = time.monotonic() - t0
            if stdin:
                src.close()
            if p.returncode != 0 or got != (n if way == "down" else 0):
                raise BenchError("ssh %s failed (%s, %d bytes): %s"
                                 % (way, p.returncode, got, err.decode(errors="replace")))
            out[way] = seconds
        return out

    # -- the paths ---------------------------------------------------------------------------

    def run_direct(self):
        got = {k: self.client(k, self.server_port) for k in self.kinds()}
        if self.sshd:
            got["ssh"] = self.ssh_transfer(self.sshd.port)
        return got

    def run_socat_once(self, kind, target):
        port = free_port()
        # socat serves one connection and then ends, so each measurement gets its own.
        wrap = []
        if self.args.wrap_socat:
            wrap = self.args.wrap_socat.replace("{kind}", kind).split()
        p = self.popen(wrap + [self.socat,
                        "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                        "TCP:127.0.0.1:%d" % target],
                       stdin=subprocess.DEVNULL)
        try:
            if kind in ("down", "up"):
                result = {kind: self.ssh_transfer(port, ways=(kind,))[kind]}
            elif kind == "idle":
                result = self.idle_client(
                    port, lambda: None if self.args.wrap_socat else run_nanoseconds(p.pid),
                    retry_ms=3000)
            else:
                result = self.client(kind, port, retry_ms=3000)
        finally:
            usage = reap(p, 5)
        if usage is not None and not self.args.wrap_socat:
            result["relay_cpu_seconds"] = usage.ru_utime + usage.ru_stime
            result["relay_switches"] = usage.ru_nvcsw + usage.ru_nivcsw
        return result

    def run_socat(self):
        got = {k: self.run_socat_once(k, self.server_port) for k in self.kinds()}
        if self.args.idle:
            got["idle"] = self.run_socat_once("idle", self.server_port)
        if self.sshd:
            # one socat per ssh connection (it serves one and ends): the download, the upload
            got["ssh"] = {}
            cpu = 0.0
            for way in ("down", "up"):
                r = self.run_socat_once(way, self.sshd.port)
                got["ssh"][way] = r[way]
                cpu = None if cpu is None or "relay_cpu_seconds" not in r else \
                    cpu + r["relay_cpu_seconds"]
            if cpu is not None:
                got["ssh"]["relay_cpu_seconds"] = cpu
        return got

    def start_quillet(self, variant, folder, target_port):
        """Varnel serve with the variant's quillet dialling 127.0.0.1:target_port:
        (host process, events, quillet's Linux pid or None under Wine, port, nonce, log)."""
        appdata = os.path.join(folder, "appdata")
        temp = os.path.join(folder, "temp")
        os.makedirs(appdata)
        os.makedirs(temp)
        url = "ssh://bench@127.0.0.1:%d" % target_port
        env = None
        if variant.wine:
            argv = ["wine", variant.varnel, "serve", "--appdata", windows_path(appdata),
                    "--temp", windows_path(temp), "--", windows_path(variant.quillet), url]
            env = dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"))
        else:
            argv = [variant.varnel, "serve", "--appdata", appdata, "--temp", temp, "--"]
            if self.args.wrap:
                wrapper = self.args.wrap.split()
                # The stand-in starts its child without a PATH search.
                argv += [shutil.which(wrapper[0]) or wrapper[0]] + wrapper[1:]
            argv += [variant.quillet, url]
        launched = time.time()
        host = self.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        events = Events(host.stdout)
        pid = int(events.wait_for("quillet-pid", 30))
        if variant.wine:
            pid = None  # a Windows process id; the Linux process is not looked for
        elif self.args.wrap:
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
        port = int(events.wait_for("local-port", 30))
        nonce = events.wait_for("nonce", 30)
        events.wait_for("reply-sent", 30)
        return host, events, pid, port, nonce, os.path.join(temp, "quillet.log"), launched

    def stop_quillet(self, host, events, log_path, relays):
        """Waits until `relays` relays are logged as done, then ends quillet through the pipe;
        returns the log's (time, message) list."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done = [m for _, m in read_log(log_path) if m.startswith("relay done")]
            if len(done) >= relays:
                break
            time.sleep(0.01)
        try:
            host.stdin.write(b"close\n")
            host.stdin.flush()
            code = int(events.wait_for("quillet-exit", 20))
            host.stdin.close()
            host.wait(timeout=20)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        log = read_log(log_path)
        messages = [m for _, m in log]
        if code != 0:
            raise BenchError("quillet ended with %d; log: %s" % (code, messages))
        if sum(1 for m in messages if m == "relay done — waiting for reconnect") != relays:
            raise BenchError("quillet's log does not show %d finished relays: %s"
                             % (relays, messages))
        return log

    def run_quillet(self, variant, round_no):
        folder = os.path.join(self.tmp, "%s-round%d" % (variant.name, round_no))
        host, events, pid, port, nonce, log_path, launched = self.start_quillet(
            variant, folder, self.server_port)
        result = {"hwm_before_kib": status_kib(pid, "VmHWM") if pid else None}
        try:
            if pid:
                with Sampler(pid) as bulk:
                    result["bulk"] = self.client("bulk", port, nonce=nonce)
                result["rollup"] = smaps_rollup(pid)
                result["hwm_bulk_kib"] = bulk.peak_hwm
                result["rss_bulk_kib"] = bulk.peak_rss
                result["bulk"]["relay_cpu_seconds"] = bulk.cpu
                result["bulk"]["relay_switches"] = bulk.switch_count()
            else:
                result["bulk"] = self.client("bulk", port, nonce=nonce)
            for kind in self.kinds()[1:]:
                before = cpu_seconds(pid) if pid else None
                result[kind] = self.client(kind, port, nonce=nonce)
                after = cpu_seconds(pid) if pid else None
                if before is not None and after is not None:
                    result[kind]["relay_cpu_seconds"] = after - before
            if self.args.idle:
                result["idle"] = self.idle_client(
                    port, lambda: run_nanoseconds(pid) if pid else None, nonce=nonce)
            if self.args.keep_smaps and pid:
                shutil.copy("/proc/%d/smaps" % pid, os.path.join(
                    self.args.keep_smaps, "smaps.%s.round%d" % (variant.name, round_no)))
        finally:
            log = self.stop_quillet(host, events, log_path,
                                    len(self.kinds()) + (1 if self.args.idle else 0))
        messages = [m for _, m in log]
        for want in ("local client accepted — relaying", "reconnect accepted — relaying",
                     "control pipe closed — exit"):
            if want not in messages:
                raise BenchError("quillet's log lacks %r: %s" % (want, messages))
        start = next(t for t, m in log if m == "=== quillet start")
        ok = next(t for t, m in log if m == "reply: ok")
        result["setup_ms"] = (ok - start) * 1000.0
        result["launch_to_ok_ms"] = (ok - launched) * 1000.0
        upto = messages.index("reply: ok")
        result["setup_log"] = [("+%dms" % round((t - start) * 1000), m) for t, m in log[:upto + 1]]
        if self.sshd:
            folder = os.path.join(self.tmp, "%s-ssh%d" % (variant.name, round_no))
            host, events, pid, port, nonce, log_path, _ = self.start_quillet(
                variant, folder, self.sshd.port)
            try:
                before = cpu_seconds(pid) if pid else None
                result["ssh"] = self.ssh_transfer(port, nonce)
                after = cpu_seconds(pid) if pid else None
                if before is not None and after is not None:
                    result["ssh"]["relay_cpu_seconds"] = after - before
            finally:
                self.stop_quillet(host, events, log_path, 2)
        return result

    # -- the run -----------------------------------------------------------------------------

    def run(self):
        self.start_server()
        rounds = []
        n = len(self.paths)
        for r in range(self.args.rounds):
            order = self.paths[r % n:] + self.paths[:r % n]
            got = {}
            for path in order:
                if path == "socat":
                    got[path] = self.run_socat()
                elif path == "direct":
                    got[path] = self.run_direct()
                else:
                    got[path] = self.run_quillet(self.variants[path], r)
            rounds.append(got)
            print(round_line(r, order, got, self.args.bytes), flush=True)
        return rounds


def mib_s(nbytes, seconds):
    return nbytes / seconds / (1 << 20)


def round_line(r, order, got, nbytes):
    parts = []
    for path in order:
        g = got[path]
        text = "%s %.0f MiB/s %.1f us" % (path, mib_s(nbytes, g["bulk"]["seconds"]),
                                          g["ping"]["median_us"])
        if g.get("hwm_bulk_kib"):
            text += " %.2f MiB" % (g["hwm_bulk_kib"] / 1024.0)
        parts.append(text)
    return "round %d: %s" % (r + 1, " | ".join(parts))


def spread(values, fmt):
    return "%s (%s to %s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def summarise(rounds, args, variants):
    n = args.bytes
    paths = tuple(variants) + FIXED_PATHS
    moved = n if args.one_way else 2 * n
    direction = "from client to server only" if args.one_way else "each way at once"
    rate = {p: [mib_s(n, g[p]["bulk"]["seconds"]) for g in rounds] for p in paths}
    rtt = {p: [g[p]["ping"]["mean_us"] for g in rounds] for p in paths}
    rtt_median = {p: [g[p]["ping"]["median_us"] for g in rounds] for p in paths}
    cpu = {p: [g[p]["bulk"]["cpu_seconds"] / g[p]["bulk"]["seconds"] for g in rounds]
           for p in paths}

    lines = [
        "",
        "quillet relay benchmark: %d rounds, %s %s, %d one-byte round trips"
        % (len(rounds), human_bytes(n), direction, args.pings),
        "machine: %s, %d cores (nproc)" % (cpu_model(), os.cpu_count() or 0),
        "paths: %s" % ", ".join(
            "%s (%s%s)" % (v.name, v.build, ", quillet.exe under Wine" if v.wine else "")
            for v in variants.values()) + ", socat, direct",
        "figures: median over the rounds (lowest to highest)",
        "",
        "bulk, MiB/s %s:" % ("client to server" if args.one_way else "each way"),
    ]
    for p in paths:
        lines.append("  %-10s %s" % (p, spread(rate[p], "%.0f")))
    for p in tuple(variants) + ("socat",):
        if p != "socat":
            lines.append("  %-10s / socat   %s" % (p, spread(
                [g["socat"]["bulk"]["seconds"] / g[p]["bulk"]["seconds"] for g in rounds],
                "%.2fx")))
        lines.append("  %-10s / direct  %s" % (p, spread(
            [g["direct"]["bulk"]["seconds"] / g[p]["bulk"]["seconds"] for g in rounds], "%.2fx")))
    lines += [
        "  load client CPU per wall second: " + ", ".join(
            "%s %s" % (p, spread(cpu[p], "%.2f")) for p in paths),
        "",
        "round trip, us (mean of each run; median of each run in brackets):",
    ]
    for p in paths:
        lines.append("  %-10s %s [%s]" % (p, spread(rtt[p], "%.1f"),
                                          spread(rtt_median[p], "%.1f")))
    for p in tuple(variants) + ("socat",):
        add = [g[p]["ping"]["mean_us"] - g["direct"]["ping"]["mean_us"] for g in rounds]
        add_med = [g[p]["ping"]["median_us"] - g["direct"]["ping"]["median_us"] for g in rounds]
        lines.append("  added by %-10s over direct  %s [%s]" % (p, spread(add, "%+.1f"),
                                                                spread(add_med, "%+.1f")))
    for p in variants:
        lines.append("  %-10s minus socat, medians  %s" % (p, spread(
            [g[p]["ping"]["median_us"] - g["socat"]["ping"]["median_us"] for g in rounds],
            "%+.1f")))
    for p in tuple(variants) + ("socat",):
        lines.append("  %-10s median / socat's %s, / direct's %s" % (
            p, spread(ratios(rounds, p, "socat", ping_median), "%.2fx"),
            spread(ratios(rounds, p, "direct", ping_median), "%.2fx")))
    if args.wwr:
        lines += ["",
                  "write-write-read, %d exchanges each way per run: median / p99 us, exchanges in"
                  " the delayed-ACK band (>= 30 ms) over all rounds" % args.wwr]
        for p in paths:
            parts = []
            for way, label in (("up", "client writes"), ("down", "server writes")):
                parts.append("%s %s / %s, %d in band" % (
                    label, spread([g[p]["wwr"]["%s_median_us" % way] for g in rounds], "%.0f"),
                    spread([g[p]["wwr"]["%s_p99_us" % way] for g in rounds], "%.0f"),
                    sum(int(g[p]["wwr"]["%s_band" % way]) for g in rounds)))
            lines.append("  %-10s %s" % (p, "; ".join(parts)))
        for p in variants:
            parts = []
            for way, label in (("up", "client writes"), ("down", "server writes")):
                key = lambda g, way=way: g["wwr"]["%s_p99_us" % way]
                parts.append("%s / socat %s, / direct %s" % (
                    label, spread(ratios(rounds, p, "socat", key), "%.2fx"),
                    spread(ratios(rounds, p, "direct", key), "%.2fx")))
            lines.append("  %-10s p99 %s" % (p, "; ".join(parts)))
    if args.ssh:
        lines += ["", "ssh transfer of %s through sshd (whole ssh command), MiB/s:"
                  % human_bytes(args.ssh)]
        for way in ("down", "up"):
            for p in paths:
                lines.append("  %-4s %-10s %s" % (way, p, spread(
                    [mib_s(args.ssh, g[p]["ssh"][way]) for g in rounds], "%.0f")))
            for p in variants:
                lines.append("  %-4s %-10s / socat %s, / direct %s" % (way, p, spread(
                    [g["socat"]["ssh"][way] / g[p]["ssh"][way] for g in rounds], "%.2fx"), spread(
                    [g["direct"]["ssh"][way] / g[p]["ssh"][way] for g in rounds], "%.2fx")))
        lines.append("  relay CPU during the transfers, s per GiB carried (both ways):")
        ssh_gib = 2 * args.ssh / float(1 << 30)
        for p in tuple(variants) + ("socat",):
            cpu_s = [g[p]["ssh"].get("relay_cpu_seconds") for g in rounds]
            if any(c is None for c in cpu_s):
                lines.append("    %-10s (not measured)" % p)
                continue
            text = "    %-10s %s" % (p, spread([c / ssh_gib for c in cpu_s], "%.2f"))
            if p != "socat" and all(g["socat"]["ssh"].get("relay_cpu_seconds") for g in rounds):
                text += ", / socat %s" % spread(
                    ratios(rounds, p, "socat", lambda g: g["ssh"]["relay_cpu_seconds"]), "%.2fx")
            lines.append(text)
    lines += ["", "relay cost during the bulk run (%s moved in all):" % human_bytes(moved)]
    for p in tuple(variants) + ("socat",):
        cpu_s = [g[p]["bulk"].get("relay_cpu_seconds") for g in rounds]
        sw = [g[p]["bulk"].get("relay_switches") for g in rounds]
        if any(v is None for v in cpu_s + sw):
            lines.append("  %-10s (not measured)" % p)
            continue
        gib = moved / float(1 << 30)
        text = "  %-10s CPU %s s per GiB, %s context switches per MiB" % (
            p, spread([c / gib for c in cpu_s], "%.2f"),
            spread([w / (gib * 1024) for w in sw], "%.1f"))
        if p != "socat" and has_all(rounds, "socat", bulk_cpu):
            text += "; CPU / socat's %s" % spread(ratios(rounds, p, "socat", bulk_cpu), "%.2fx")
        lines.append(text)
    lines += ["", "relay CPU per round trip, us (the whole ping run over its %d round trips):"
              % args.pings]
    for p in tuple(variants) + ("socat",):
        if not has_all(rounds, p, ping_cpu):
            lines.append("  %-10s (not measured)" % p)
            continue
        text = "  %-10s %s" % (p, spread([ping_cpu(g[p]) / args.pings * 1e6 for g in rounds],
                                         "%.1f"))
        if p != "socat" and has_all(rounds, "socat", ping_cpu):
            text += ", / socat's %s" % spread(ratios(rounds, p, "socat", ping_cpu), "%.2fx")
        lines.append(text)
    if args.idle:
        lines += ["", "idle CPU, %% of one CPU, with one connection open and silent for %g s:"
                  % args.idle]
        for p in tuple(variants) + ("socat",):
            if not has_all(rounds, p, idle_share):
                lines.append("  %-10s (not measured)" % p)
                continue
            lines.append("  %-10s %s" % (p, spread([idle_share(g[p]) for g in rounds], "%.4f")))
    for p, v in variants.items():
        if v.wine:
            continue
        q = [g[p] for g in rounds]
        lines += [
            "",
            "%s peak RSS (VmHWM) during the bulk relay: %s MiB (before the first relay %s MiB)"
            % (p, spread([x["hwm_bulk_kib"] / 1024.0 for x in q], "%.2f"),
               spread([x["hwm_before_kib"] / 1024.0 for x in q], "%.2f")),
            "  after the relay: Rss %s MiB, of it anonymous %s MiB; Pss %s MiB"
            % (spread([x["rollup"].get("Rss", 0) / 1024.0 for x in q], "%.2f"),
               spread([x["rollup"].get("Anonymous", 0) / 1024.0 for x in q], "%.2f"),
               spread([x["rollup"].get("Pss", 0) / 1024.0 for x in q], "%.2f")),
            "%s set-up, \"=== quillet start\" to \"reply: ok\" (log stamps): %s ms"
            % (p, spread([x["setup_ms"] for x in q], "%.0f")),
        ]
    lines += [""] + figure_table(rounds, args, variants)
    return "\n".join(lines)


# Per-path figures of one round, for ratios and the table.
def bulk_seconds(g):
    return g["bulk"]["seconds"]


def ping_median(g):
    return g["ping"]["median_us"]


def bulk_cpu(g):
    return g["bulk"].get("relay_cpu_seconds")


def ping_cpu(g):
    return g["ping"].get("relay_cpu_seconds")


def idle_share(g):
    """The relay's CPU while idle, in % of one CPU, or None."""
    idle = g.get("idle")
    if not idle or idle.get("relay_cpu_ns") is None:
        return None
    return idle["relay_cpu_ns"] / 1e9 / idle["seconds"] * 100.0


def has_all(rounds, path, key):
    return all(key(g[path]) is not None for g in rounds)


def ratios(rounds, path, peer, key):
    """key(path) / key(peer) in each round (both measured in the same round)."""
    return [key(g[path]) / key(g[peer]) for g in rounds if key(g[peer])]


def figure_table(rounds, args, variants):
    """One line per path with every figure against its same-run peers (medians over rounds)."""
    med = statistics.median
    moved = args.bytes if args.one_way else 2 * args.bytes
    gib = moved / float(1 << 30)
    head = ["path", "bulk MiB/s", "x socat", "x direct", "rtt us", "x socat", "x direct",
            "CPU s/GiB", "x socat", "CPU us/rtt", "sw/MiB", "RSS MiB", "idle %"]
    if args.wwr:
        head += ["wwr p99 us", "in band"]
    if args.ssh:
        head += ["ssh CPU s/GiB"]
    rows = []
    for p in tuple(variants) + FIXED_PATHS:
        q = [g[p] for g in rounds]

        def m(values, fmt):
            values = [v for v in values if v is not None]
            return fmt % med(values) if len(values) == len(rounds) else "-"

        relay = p != "direct"
        row = [p, m([mib_s(args.bytes, bulk_seconds(x)) for x in q], "%.0f"),
               m(ratios(rounds, "socat", p, bulk_seconds), "%.2f"),
               m(ratios(rounds, "direct", p, bulk_seconds), "%.2f"),
               m([ping_median(x) for x in q], "%.1f"),
               m(ratios(rounds, p, "socat", ping_median), "%.2f"),
               m(ratios(rounds, p, "direct", ping_median), "%.2f"),
               m([bulk_cpu(x) / gib if relay and bulk_cpu(x) is not None else None for x in q],
                 "%.2f"),
               m(ratios(rounds, p, "socat", bulk_cpu) if relay and has_all(rounds, p, bulk_cpu)
                 and has_all(rounds, "socat", bulk_cpu) else [], "%.2f"),
               m([ping_cpu(x) / args.pings * 1e6 if relay and ping_cpu(x) is not None else None
                  for x in q], "%.1f"),
               m([x["bulk"].get("relay_switches") / (gib * 1024)
                  if relay and x["bulk"].get("relay_switches") is not None else None for x in q],
                 "%.1f"),
               m([x.get("hwm_bulk_kib") / 1024.0 if x.get("hwm_bulk_kib") else None for x in q],
                 "%.2f"),
               m([idle_share(x) if relay else None for x in q], "%.4f")]
        if args.wwr:
            row += [m([max(x["wwr"]["up_p99_us"], x["wwr"]["down_p99_us"]) for x in q], "%.0f"),
                    "%d" % sum(int(x["wwr"]["up_band"] + x["wwr"]["down_band"]) for x in q)]
        if args.ssh:
            row += [m([x["ssh"].get("relay_cpu_seconds", 0) / (2 * args.ssh / float(1 << 30))
                       if relay and x["ssh"].get("relay_cpu_seconds") is not None else None
                       for x in q], "%.2f")]
        rows.append(row)
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    out = ["every figure, medians over the rounds; x: ratio to that path in the same round"
           " (bulk: rate, rtt: median round trip, CPU: relay CPU per GiB);"
           " wwr p99: the larger of the two ways; in band: exchanges >= 30 ms, all rounds"]
    for r in [head] + rows:
        out.append("  " + "  ".join(c.rjust(w) if i else c.ljust(w)
                                    for i, (c, w) in enumerate(zip(r, widths))))
    return out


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
    ap.add_argument("--build", required=True,
                    help="the CMake binary dir of a native build (the load tool; the default"
                         " quillet variant)")
    ap.add_argument("--variant", action="append", type=parse_variant, metavar="NAME=BUILD",
                    help="a quillet build to measure as path NAME (repeatable); a mingw build"
                         " runs under Wine")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--bytes", type=int, default=1 << 30, help="bulk amount each way")
    ap.add_argument("--pings", type=int, default=10000)
    ap.add_argument("--wwr", type=int, default=0, metavar="N",
                    help="also time N write-write-read exchanges each way")
    ap.add_argument("--ssh", type=int, default=0, metavar="BYTES",
                    help="also time an ssh download and upload of BYTES through each path")
    ap.add_argument("--idle", type=float, default=3, metavar="SECONDS",
                    help="also leave one connection idle this long and take the relay's CPU"
                         " meanwhile (0: skip)")
    ap.add_argument("--one-way", action="store_true",
                    help="bulk from client to server only (to compare with full duplex)")
    ap.add_argument("--timeout", type=float, default=300, help="seconds per client run")
    ap.add_argument("--json", help="also write every round's raw figures to this file")
    ap.add_argument("--wrap", help="a command to run quillet under (e.g. 'strace -f -c -o F')")
    ap.add_argument("--wrap-socat", help="the same for socat; {kind} becomes bulk or ping")
    ap.add_argument("--keep-smaps", metavar="DIR",
                    help="copy quillet's /proc/PID/smaps here after each round's relays")
    args = ap.parse_args()
    if args.rounds < 1 or args.bytes < 1 or args.pings < 1 or args.wwr < 0 or args.ssh < 0 \
            or args.idle < 0:
        ap.error("--rounds, --bytes and --pings must be positive; --wwr, --ssh and --idle not"
                 " negative")

    bench = None
    try:
        bench = Bench(args)
        rounds = bench.run()
        variants = bench.variants
    except BenchError as e:
        print("bench: %s" % e, file=sys.stderr)
        return 1
    finally:
        if bench:
            bench.end_all()
    print(summarise(rounds, args, variants))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "rounds": rounds}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
