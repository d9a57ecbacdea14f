"""Shared pieces of the serving tests: one quillet run behind Varnel, with a test upstream.

A test starts a Run: an Upstream (upstream.py) plays the SSH server, Varnel plays the host
and starts quillet (or the fault-injecting quillet_fi) with an ssh:// URL that points at the
upstream. The test then acts as the host's SSH client on the local port and ends the run
through the control pipe. Every run checks quillet's standard error for sanitizer reports and
the way the process ended (a "quit" after the positive reply, the exit line before it).
"""

import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'e2e'))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'lib'))

import harness  # noqa: E402
from quillet_tests import fi as fi_files, logs, upstream  # noqa: E402
from quillet_tests.logs import EXIT_LINE, REPLY_OK, matches, shown, stamp_ms  # noqa: E402,F401

# A fixed nonce for runs of quillet_fi. The plan gets it in upper case, so that the environment
# holds no copy of the lower-case hex text that the request carries.
NONCE = bytes(range(0xA0, 0xC0))
NONCE_HEX = NONCE.hex()
FIXED_NONCE = 'random#1=bytes:' + NONCE_HEX.upper()


def windows():
    return harness.config.windows


def need_fi():
    """Skips the test where the fault-injecting build does not exist (the mingw build)."""
    if harness.config.windows or not harness.config.quillet('quillet_fi'):
        raise unittest.SkipTest('needs quillet_fi (native builds only)')


# Runs of one test may start side by side (each_alignment): their numbers, and so their folders,
# are handed out one at a time.
_start_lock = threading.Lock()


class Run:
    """One quillet run behind Varnel, against an Upstream of the test."""

    def __init__(self, case, handler=None, up=None, user='tester', password='pw', url=None,
                 reply=None, token=None, faults=(), scan=(), trace=False, fi=False,
                 after_reply=None, advert_template=None, env=None):
        with _start_lock:
            self._start(case, handler, up, user, password, url, reply, token, faults, scan,
                        trace, fi, after_reply, advert_template, env)

    def _start(self, case, handler, up, user, password, url, reply, token, faults, scan, trace,
               fi, after_reply, advert_template, extra_env):
        self.case = case
        self.sandbox = case.sandbox
        case.runs = getattr(case, 'runs', 0) + 1
        self.number = case.runs
        self.up = up if up is not None else upstream.Upstream(handler)
        if up is None:
            self.sandbox.on_close(self.up.stop)
        self.fi = fi or bool(faults) or bool(scan) or trace
        if self.fi:
            need_fi()
        self.trace_path = self.sandbox.path('fi-trace%d' % self.number) if trace else None
        self.report_path = self.sandbox.path('fi-report%d' % self.number) if scan else None
        env = dict(extra_env or {})
        env.update(fi_files.fi_env(faults, self.trace_path, scan, self.report_path))
        if url is None:
            cred = user if password is None else '%s:%s' % (user, password)
            url = 'ssh://%s@127.0.0.1:%d' % (cred, self.up.port)
        self.url = url
        quillet = harness.config.quillet('quillet_fi') if self.fi else None
        # Later runs of one test get folders (log, advert, pipe) of their own.
        folders = {}
        if self.number > 1:
            root = self.sandbox.path('run%d' % self.number)
            folders = {'temp': os.path.join(root, 'temp'),
                       'appdata': os.path.join(root, 'appdata')}
            for d in folders.values():
                os.makedirs(d)
            if not harness.config.windows:
                folders['pipe'] = os.path.join(root, 'ctl')
        self.v = case.serve([url], reply=reply, token=token, quillet=quillet, env=env,
                            after_reply=after_reply, advert_template=advert_template,
                            **folders)
        case.addCleanup(self._check_stderr)
        self._port = None
        self._nonce = None

    # -- what Varnel saw ------------------------------------------------------------------

    @property
    def port(self):
        if self._port is None:
            self._port = int(self.v.expect('local-port'))
        return self._port

    @property
    def nonce(self):
        if self._nonce is None:
            self._nonce = self.v.expect('nonce')
        return self._nonce

    @property
    def proof(self):
        return bytes.fromhex(self.nonce)

    def request_line(self):
        """The exact bytes of the control request as Varnel received them."""
        return bytes.fromhex(self.v.expect('request-raw'))

    # -- the log --------------------------------------------------------------------------

    def log(self, strict=False):
        return harness.read_log(self.v.temp, strict)

    def messages(self):
        return [l.message for l in self.log()]

    def wait_log(self, message, count=1, timeout=15.0):
        """Waits until `message` (a whole message, or a compiled pattern) is in the log `count`
        times; returns the LogLine of its count-th occurrence."""
        deadline = time.monotonic() + timeout
        while True:
            hits = [l for l in self.log() if matches(message, l.message)]
            if len(hits) >= count:
                return hits[count - 1]
            if time.monotonic() > deadline:
                self.case.fail('no %r (x%d) in the log within %.1f s:\n%s'
                               % (shown(message), count, timeout, self.v.describe()))
            time.sleep(0.02)

    def count(self, message):
        return sum(1 for m in self.messages() if matches(message, m))

    def served(self, timeout=15.0):
        """Waits for the positive reply: from then on the accept loop serves the listener."""
        return self.wait_log(REPLY_OK, timeout=timeout)

    # -- the host's client ----------------------------------------------------------------

    def client(self, proof=True, extra=b'', rcvbuf=None):
        c = upstream.Client(self.port, rcvbuf=rcvbuf)
        self.sandbox.on_close(c.close)
        if proof is True:
            c.send(self.proof + extra)
        elif proof:
            c.send(proof)
        return c

    # -- the end --------------------------------------------------------------------------

    def running(self, settle=0.0):
        """True while quillet has not ended (after waiting `settle` seconds)."""
        if settle:
            time.sleep(settle)
        return not self.v.seen('quillet-exit')

    def finish(self, code, last=None, timeout=40.0):
        """Waits for quillet to end; checks its exit code, its last log line, and how it ended:
        after "reply: ok" through quit (no exit line), before it through the exit line of main.
        Returns the log messages."""
        got = self.v.quillet_exit(timeout)
        self.v.finish(timeout)
        messages = [l.message for l in self.log(strict=True)]
        self.case.assertEqual(got, code, 'exit code\n' + self.v.describe())
        exit_lines = [m for m in messages if EXIT_LINE.fullmatch(m)]
        if REPLY_OK in messages:
            self.case.assertEqual(exit_lines, [], 'after the positive reply no exit line')
        else:
            self.case.assertEqual(len(exit_lines), 1, 'one exit line: %r' % exit_lines)
            self.case.assertEqual(messages[-1], exit_lines[0], 'the exit line ends the log')
            self.case.assertEqual(int(EXIT_LINE.fullmatch(messages[-1]).group(1)), code)
        if last is not None:
            tail = messages[-2] if REPLY_OK not in messages else messages[-1]
            self.case.assertTrue(matches(last, tail),
                                 'last message %r, expected %r\n%s'
                                 % (tail, shown(last), '\n'.join(messages)))
        self._check_stderr()
        return messages

    def scans(self):
        """The "scan LABEL needle=I hits=K" lines of the memory scans: {(label, needle): hits}."""
        return fi_files.read_scan(self.report_path).pairs()

    def hit_lines(self, label=None):
        """The hit lines of the memory scans (of the scan `label` alone when given), one per
        line: region, offset and the bytes around each copy, for failure messages."""
        return fi_files.read_scan(self.report_path).lines(label)

    def request_write_call(self):
        """From the trace: the number of the "write" call that wrote the request (the first
        write after the nonce was made)."""
        calls = self.trace()
        at = calls.index('write', calls.index('random') + 1)
        return calls[:at + 1].count('write')

    def wait_scan(self, label, needles, timeout=20.0):
        """Waits until the scan `label` has reported on all its needles (scans of two threads
        at once would see each other's needles)."""
        deadline = time.monotonic() + timeout
        while not all((label, i) in self.scans() for i in range(1, needles + 1)):
            if time.monotonic() > deadline:
                self.case.fail('no complete scan %s in %.0f s' % (label, timeout))
            time.sleep(0.02)

    def trace(self):
        return fi_files.read_trace(self.trace_path)

    def _check_stderr(self):
        reports = harness.sanitizer_reports(self.v.stderr)
        if reports:
            self.case.fail('sanitizer report on standard error: %s\n%s'
                           % (reports[0], self.v.stderr[-4000:]))


class ServingCase(harness.TestCase):
    def start(self, **kw):
        return Run(self, **kw)

    def assertInOrder(self, messages, expected):
        """Each of `expected` (texts or patterns) is a message of the log, in this order."""
        logs.assert_in_order(self, expected, messages)


def main():
    """Entry of a test file: the harness options (--build, --windows, --sanitizer NAME), then
    unittest's. A sanitized child then stops at its first report."""
    harness.main()
