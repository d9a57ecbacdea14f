"""Tools of the black-box suites: runs of quillet / quillet_fi, fault plans, call traces, memory
scans, a stand-in SSH server, and the secret check that every log of every test goes through.

Built on tests/e2e/harness.py (sandboxes, Varnel, wine, the log parser). A suite file:

    import bbkit

    class Something(bbkit.Case):
        def test_x(self):
            url = self.url(user='usr-a', password='pw-b', host='localhost')
            r = self.run_fi([url], appdata=False)
            self.assertEqual(r.code, 12)

    if __name__ == '__main__':
        bbkit.main()

Command line (before the unittest arguments): the harness options (--build DIR, --windows) and
--sanitizer NAME (asan, tsan or empty: the build's sanitizer).
"""

import collections
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'e2e'))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'lib'))

import harness  # noqa: E402  (found through the paths set just above)
from quillet_tests import upstream  # noqa: E402
from quillet_tests.fi import (ScanReport, die_releases, fi_env, log_calls,  # noqa: E402,F401
                              op_name, read_scan, read_trace, releases)
from quillet_tests.logs import (ADVERT_FAILED, CONNECTING, FALLBACK, NO_ARG,  # noqa: E402,F401
                                PARSE_FAILED, PEER_REFUSED, START, WSA_FAILED, exit_line,
                                matches, shown, stamp_ms)
from quillet_tests import fi, logs  # noqa: E402

# quillet ends through _exit, so its exit code does not show a sanitizer report: standard error
# has to be read, on every run.
sanitizer_reports = harness.sanitizer_reports


# ---------------------------------------------------------------------------------------------
# Waiting

def settled(read, want, timeout=2.0):
    """`read()` once it equals `want`, or its value when `timeout` runs out: a peer's connect
    is complete before our accept thread has counted it."""
    deadline = time.monotonic() + timeout
    value = read()
    while value != want and time.monotonic() < deadline:
        time.sleep(0.01)
        value = read()
    return value


# ---------------------------------------------------------------------------------------------
# Peers that are not the real ones (the upstream stand-in is quillet_tests.upstream)


class UnixPipe:
    """A control-pipe server that is not Varnel (this test process): counts connections."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.connections = 0
        self.received = b''
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            c.settimeout(2)
            try:
                while True:
                    data = c.recv(4096)
                    if not data:
                        break
                    self.received += data
            except OSError:
                pass
            c.close()

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------------------------------------
# Runs

Run = collections.namedtuple('Run', 'code messages log trace scan stdout stderr pid')


class Case(harness.TestCase):
    """A test with a sandbox, the secrets its URLs and adverts carry, and after the test a check
    of every quillet.log in the sandbox: well-formed, and no secret in any message."""

    def setUp(self):
        super().setUp()
        self.secrets = set()  # texts that no log message may contain
        self.port_texts = set()  # port numbers: checked as whole numbers
        self.addCleanup(self._check_every_log)
        self._runs = 0
        self._runs_lock = threading.Lock()  # runs of one test may start side by side

    @property
    def windows(self):
        return harness.config.windows

    # -- secrets ----------------------------------------------------------------------------

    def secret(self, *texts):
        for t in texts:
            if t:
                self.secrets.add(t)
        return texts[0] if len(texts) == 1 else texts

    def url(self, user, password=None, host='localhost', port=None, tail=''):
        """An ssh:// URL; its user, password, host and port go on the secret list."""
        self.secret(user, password, host)
        cred = user if password is None else '%s:%s' % (user, password)
        host_part = '[%s]' % host if ':' in host else host
        u = 'ssh://%s@%s' % (cred, host_part)
        if port is not None:
            u += ':%d' % port
            self.port_texts.add(str(port))
        return u + tail

    def assert_log_clean(self, messages, where='log'):
        for m in messages:
            for s in self.secrets:
                self.assertNotIn(s, m, 'a secret stands in the %s line %r' % (where, m))
            for p in self.port_texts:
                self.assertIsNone(re.search(r'(?<!\d)%s(?!\d)' % p, m),
                                  'the port text %s stands in the %s line %r' % (p, where, m))

    def _check_every_log(self):
        found = 0
        for root, _dirs, files in os.walk(self.sandbox.root):
            for name in files:
                if name == 'quillet.log':
                    found += 1
                    path = os.path.join(root, name)
                    with open(path, 'rb') as f:
                        lines = harness.parse_log(f.read())
                    self.assert_log_clean([l.message for l in lines], path)
        return found

    # -- expectations -----------------------------------------------------------------------

    def assertMessages(self, messages, expected):
        """The log holds exactly these messages, in this order (texts or regexes)."""
        logs.assert_messages(self, expected, messages)

    def assertInOrder(self, messages, expected):
        """Each expected message occurs, in this order (texts or regexes)."""
        logs.assert_in_order(self, expected, messages)

    def count(self, messages, expected):
        return logs.count(expected, messages)

    def assertQuiet(self, stdout, stderr, what='quillet'):
        """No sanitizer report, and no console output at all: the program writes none."""
        text = stderr.decode('utf-8', 'replace') if isinstance(stderr, bytes) else stderr
        self.assertEqual(sanitizer_reports(text), [], '%s: sanitizer report:\n%s' % (what, text))
        self.assertEqual(text, '', '%s wrote to standard error' % what)
        self.assertEqual(stdout, b'', '%s wrote to standard output' % what)

    def fresh_dir(self, name):
        """A new folder in the sandbox, named after `name`."""
        path = base = self.sandbox.path(re.sub(r'[^\w.-]', '_', name))
        n = 1
        while os.path.exists(path):
            n += 1
            path = '%s-%d' % (base, n)
        os.makedirs(path)
        return path

    # -- running quillet directly -----------------------------------------------------------

    def fi_env(self, faults=None, trace=True, scan=None, env=None):
        """The variables of a quillet_fi run; trace and scan report files in the sandbox."""
        with self._runs_lock:
            self._runs += 1
            number = self._runs
        files = {}
        if trace:
            files['trace'] = self.sandbox.path('trace-%d.txt' % number)
        if scan:
            files['scan'] = self.sandbox.path('scan-%d.txt' % number)
        out = fi_env(faults, files.get('trace'), scan, files.get('scan'))
        out.update(env or {})
        return out, files

    def start(self, args, program='quillet_fi', faults=None, trace=True, scan=None,
              temp=None, appdata=None, env=None, argv0=None, cwd=None):
        """Starts quillet natively; (Popen, files). TEMP and APPDATA default to the sandbox's;
        False leaves the variable out."""
        if self.windows:
            raise unittest.SkipTest('native runs only')
        exe = harness.config.quillet(program)
        if not exe:
            self.fail('no %s in the build %s' % (program, harness.config.build))
        variables, files = self.fi_env(faults, trace and program == 'quillet_fi', scan, env)
        penv = dict(os.environ)
        for name in ('TEMP', 'APPDATA') + fi.FI_VARIABLES:
            penv.pop(name, None)
        if temp is not False:
            penv['TEMP'] = temp or self.sandbox.temp
        if appdata is not False:
            penv['APPDATA'] = appdata or self.sandbox.appdata
        for k, v in variables.items():
            if v is None:
                penv.pop(k, None)
            else:
                penv[k] = v
        files['temp'] = None if temp is False else penv['TEMP']
        proc = self.sandbox.popen([argv0 or exe] + list(args), executable=exe,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=penv,
                                  start_new_session=True, cwd=cwd or self.sandbox.root)
        return proc, files

    def collect(self, proc, files, timeout=60.0):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            harness.end_process(proc)
            self.fail('quillet did not end within %.0f s' % timeout)
        self.assertQuiet(out, err)
        temp = files.get('temp')
        log = harness.read_log(temp) if temp and os.path.isdir(temp) else []
        messages = [l.message for l in log]
        self.assert_log_clean(messages)
        trace = read_trace(files['trace']) if 'trace' in files else []
        scan = read_scan(files['scan']) if 'scan' in files else None
        return Run(proc.returncode, messages, log, trace, scan, out, err, proc.pid)

    def run_fi(self, args, timeout=60.0, **kw):
        """One native run to its end (quillet_fi unless program= says otherwise)."""
        proc, files = self.start(args, **kw)
        return self.collect(proc, files, timeout)

    def run_any(self, args, appdata=None, temp=None):
        """The shipped program, natively or under wine: (code, messages)."""
        if self.windows:
            r = self.run_quillet(args, appdata=appdata, temp=temp)
            self.assertQuiet(r.stdout, r.stderr)
            messages = [l.message for l in r.log]
            self.assert_log_clean(messages)
            return r.code, messages
        r = self.run_fi(args, program='quillet', appdata=appdata, temp=temp)
        return r.code, r.messages

    # -- running through Varnel -------------------------------------------------------------

    def serve(self, quillet_args, program='quillet', faults=None, trace=False, **kw):
        """Varnel serve with the given quillet (or quillet_fi with a plan and a trace)."""
        env = dict(kw.pop('env', None) or {})
        if 'token' not in kw and 'advert_template' not in kw:
            kw['token'] = 'tok-' + os.urandom(6).hex()
        self.secret(kw.get('token'))
        files = {}
        if program == 'quillet_fi':
            variables, files = self.fi_env(faults, trace)
            env.update(variables)
            kw.setdefault('quillet', harness.config.quillet('quillet_fi'))
        v = super().serve(quillet_args, env=env, **kw)
        v.files = files
        return v

    def finish(self, v, timeout=40.0):
        """Waits for the run through Varnel; Run with quillet's code and log (and trace)."""
        code = v.finish(timeout)
        self.assertEqual(sanitizer_reports(v.stderr), [],
                         'sanitizer report from Varnel or quillet:\n' + v.stderr)
        self.secret(*v.seen('pipe'))
        log = v.log()
        messages = [l.message for l in log]
        self.assert_log_clean(messages)
        trace = read_trace(v.files['trace']) if 'trace' in v.files else []
        return Run(code, messages, log, trace, None, b'', v.stderr, None)

    def upstream(self):
        u = upstream.Upstream(upstream.hold)
        self.addCleanup(u.close)
        self.port_texts.add(str(u.port))
        return u

    def refused_port(self):
        r = upstream.RefusedPort()
        self.addCleanup(r.close)
        self.port_texts.add(str(r.port))
        return r


def main():
    """Entry of a suite file: the harness options (--build, --windows, --sanitizer), then
    unittest's."""
    harness.parse_args(sys.argv[1:])
    harness.halt_on_sanitizer_report()
    _check_instrumented()
    harness.main()


def _check_instrumented():
    """In a sanitizer build the programs must carry that sanitizer: otherwise the checks of
    their standard error would pass without a sanitizer ever looking."""
    mark = {'asan': b'__asan_init', 'tsan': b'__tsan_init'}.get(harness.sanitizer)
    if not mark:
        return
    for name in ('quillet', 'quillet_fi'):
        path = harness.config.quillet(name)
        if path:
            with open(path, 'rb') as f:
                if mark not in f.read():
                    sys.exit('%s is not built with %s' % (path, harness.sanitizer))
