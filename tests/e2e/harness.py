"""End-to-end test library: runs quillet against the Varnel stand-in and a throwaway sshd.

Standard library only. A test file looks like this:

    import harness

    class Forwarding(harness.TestCase):
        def test_ok(self):
            sshd = self.sshd()
            v = self.serve([sshd.url()])
            port = int(v.expect('local-port'))
            nonce = v.expect('nonce')
            out = sshd.run_ssh(port, nonce, 'echo hi')
            ...

    if __name__ == '__main__':
        harness.main()

Command line (before the unittest arguments): --build DIR (the CMake binary dir), --windows
(quillet.exe and Varnel.exe of a mingw build, run under wine), --native-build DIR (a native
build whose Varnel serves as the ssh ProxyCommand in --windows runs), --sanitizer NAME (the
build's sanitizer: children then stop at their first report). Environment fallbacks:
QUILLET_BUILD, QUILLET_WINDOWS=1, QUILLET_NATIVE_BUILD.

Every process a test starts is ended by pid when the test ends, and the test process makes
itself the subreaper of its descendants so that orphans (a ProxyCommand whose ssh died, a
quillet.exe whose cmd.exe died) are found and ended as well.
"""

import argparse
import collections
import ctypes
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, 'tests', 'lib'))

from quillet_tests import logs  # noqa: E402
from quillet_tests.logs import message_pattern  # noqa: E402,F401

# ---------------------------------------------------------------------------------------------
# Configuration


class Config:
    """Where the programs under test are."""

    def __init__(self, build=None, windows=False, native_build=None):
        self.build = os.path.abspath(build) if build else None
        self.windows = windows
        self.native_build = os.path.abspath(native_build) if native_build else None
        self.wine = shutil.which('wine') if windows else None

    def _find(self, build, name):
        if not build:
            return None
        for rel in (name, os.path.join('host', name)):
            path = os.path.join(build, rel)
            if os.path.isfile(path):
                return path
        return None

    @property
    def exe_suffix(self):
        return '.exe' if self.windows else ''

    def quillet(self, name='quillet'):
        """Path of quillet (or another program of the build, e.g. 'quillet_fi'), or None."""
        return self._find(self.build, name + self.exe_suffix)

    def varnel(self):
        """Varnel of the build under test (Varnel.exe in --windows runs), or None."""
        return self._find(self.build, 'Varnel' + self.exe_suffix)

    def native_varnel(self):
        """A Varnel that runs here natively: the ssh ProxyCommand."""
        if not self.windows:
            return self.varnel()
        candidates = [self.native_build] if self.native_build else []
        if self.build:
            parent = os.path.dirname(self.build)
            candidates += [os.path.join(parent, d) for d in ('native', 'host-native')]
        for build in candidates:
            found = self._find(build, 'Varnel')
            if found:
                return found
        return None


config = Config(os.environ.get('QUILLET_BUILD'), os.environ.get('QUILLET_WINDOWS') == '1',
                os.environ.get('QUILLET_NATIVE_BUILD'))
sanitizer = ''  # the build's sanitizer (asan, tsan) or empty: --sanitizer NAME


def windows_path(path):
    """The Z: drive form under which wine programs see a Unix path; a path already in Windows
    form (with a drive letter or the long-path prefix) is passed on as it is."""
    if re.match(r'^([A-Za-z]:|\\\\\?)\\', path):
        return path
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


def unix_path(path):
    """The Unix path of a Z:\\... path that a wine program printed; others unchanged."""
    if len(path) > 2 and path[:2].upper() == 'Z:':
        return path[2:].replace('\\', '/')
    return path


def host_path(path):
    """A path as the programs under test take it: Z:\\... under wine, unchanged natively."""
    return windows_path(path) if config.windows else path


# ---------------------------------------------------------------------------------------------
# Processes

_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Orphaned descendants then become our children, so that cleanup can find them."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def _proc_children():
    """(pid, state, cmdline) of our own child processes."""
    me = os.getpid()
    out = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry, 'rb') as f:
                stat = f.read()
            fields = stat[stat.rindex(b')') + 2:].split()
            if int(fields[1]) != me:
                continue
            with open('/proc/%s/cmdline' % entry, 'rb') as f:
                cmdline = f.read().replace(b'\0', b' ').decode('utf-8', 'replace')
            out.append((int(entry), fields[0].decode(), cmdline))
        except (OSError, ValueError, IndexError):
            continue
    return out


def _reap(pid):
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def _close_pipes(proc):
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream:
            try:
                stream.close()
            except (OSError, ValueError):
                pass


def end_process(proc, grace=0.0):
    """Ends a Popen by its pid: SIGTERM first when `grace` > 0, then SIGKILL; reaps it and
    closes our ends of its pipes."""
    if proc.poll() is not None:
        _close_pipes(proc)
        return
    try:
        if grace > 0:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(grace)
                return
            except subprocess.TimeoutExpired:
                pass
        proc.kill()
    except ProcessLookupError:
        pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        pass
    _close_pipes(proc)


def sweep_orphans(markers, spare=()):
    """Ends adopted orphans whose command line names one of `markers` (our sandbox, our
    build), and reaps dead ones. Wine's own service processes and the wine server do not
    match and are left alone."""
    for pid, state, cmdline in _proc_children():
        if pid in spare:
            continue
        if state == 'Z':
            _reap(pid)
            continue
        low = cmdline.lower()
        if 'wineserver' in low.split(' ')[0]:
            continue
        if any(m and m.lower() in low for m in markers):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _reap(pid)


# ---------------------------------------------------------------------------------------------
# Wine


def wine_prefix():
    """The Wine prefix of the runs: the caller's WINEPREFIX, or this checkout's own under its
    build folder (Wine makes it on first use); never the user's ~/.wine."""
    return os.environ.get('WINEPREFIX') or os.path.join(SOURCE_DIR, 'build', 'wineprefix')


def ensure_wineserver():
    """One persistent wine server for the run: the one that serves the prefix already (e.g.
    from cmake/with-wineserver.sh), or one started detached that ends by itself a minute after
    its last client. A server we did not start is never stopped here."""
    env = wine_env()
    common = os.path.join(SOURCE_DIR, 'cmake', 'wine-common.sh')
    if os.path.isfile(common):
        script = '. %s; wine_server_running || wine_server_start 60' % shlex.quote(common)
        subprocess.run(['sh', '-c', script], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    else:
        subprocess.Popen(['wineserver', '-p60'], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    # The first run in a fresh prefix builds it (seconds): do that here, not inside a test.
    subprocess.run(['wine', 'cmd', '/c', 'exit'], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def wine_env():
    return dict(os.environ, WINEDEBUG=os.environ.get('WINEDEBUG', '-all'),
                WINEPREFIX=wine_prefix())


# ---------------------------------------------------------------------------------------------
# The diagnostic log

LogLine = collections.namedtuple('LogLine', 'stamp pid message raw')

_LOG_LINE = re.compile(
    rb'\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) #(\d+)\] (.*)', re.DOTALL)


class LogFormatError(AssertionError):
    pass


def parse_log(data, strict=True):
    """Splits log bytes into LogLine records. With `strict`, a line that breaks the format
    (prefix, CR LF ending, 511-byte bound, a date or time out of range) raises LogFormatError;
    otherwise such lines are skipped."""
    lines = []
    if not data:
        return lines
    parts = data.split(b'\r\n')
    tail = parts.pop()  # after the last CR LF: must be empty
    problems = []
    if tail:
        problems.append('text after the last CR LF: %r' % tail[:80])
    for raw in parts:
        m = _LOG_LINE.fullmatch(raw)
        why = None
        if not m:
            why = 'not in the log format'
        elif len(raw) + 2 > 511:
            why = 'longer than 511 bytes with CR LF'
        elif b'\n' in raw or b'\r' in raw:
            why = 'a bare line break inside'
        else:
            try:
                time.strptime(m.group(1).decode()[:19], '%Y-%m-%d %H:%M:%S')
            except ValueError:
                why = 'date or time out of range'
        if why:
            problems.append('%s: %r' % (why, raw[:120]))
            continue
        lines.append(LogLine(m.group(1).decode(), int(m.group(2)),
                             m.group(3).decode('utf-8', 'surrogateescape'), raw))
    if strict and problems:
        raise LogFormatError('malformed log: ' + '; '.join(problems))
    return lines


def read_log(temp_dir, strict=True):
    """The LogLine records of quillet.log in `temp_dir` (empty when there is no log)."""
    path = os.path.join(temp_dir, 'quillet.log')
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return parse_log(data, strict)


# ---------------------------------------------------------------------------------------------
# Sandbox: the folders and processes of one test


class Sandbox:
    """A fresh temporary folder per test with appdata/ and temp/ in it, and the list of
    processes to end when the test is over."""

    def __init__(self, prefix='qe2e-'):
        # Directly under /tmp: Unix socket paths must stay short.
        self.root = tempfile.mkdtemp(prefix=prefix, dir='/tmp')
        self.appdata = self.path('appdata')
        self.temp = self.path('temp')
        os.makedirs(self.appdata)
        os.makedirs(self.temp)
        self._procs = []  # (Popen, grace seconds)
        self.runs = 0
        self._finishers = []
        self.markers = [self.root, windows_path(self.root)]
        for b in (config.build, config.native_build):
            if b:
                self.markers += [b, windows_path(b)]

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, rel, data, mode=0o644):
        path = self.path(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(path, mode)
        return path

    def track(self, proc, grace=0.0):
        self._procs.append((proc, grace))
        return proc

    def on_close(self, fn):
        self._finishers.append(fn)

    def popen(self, args, grace=0.0, **kw):
        kw.setdefault('stdin', subprocess.DEVNULL)
        return self.track(subprocess.Popen(args, **kw), grace)

    def log(self, strict=True):
        return read_log(self.temp, strict)

    def messages(self, strict=True):
        return [l.message for l in self.log(strict)]

    def close(self):
        for fn in reversed(self._finishers):
            try:
                fn()
            except Exception:  # cleanup goes on whatever one step did
                pass
        for proc, grace in reversed(self._procs):
            end_process(proc, grace)
        sweep_orphans(self.markers)
        shutil.rmtree(self.root, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Varnel serve


class VarnelError(AssertionError):
    pass


class Varnel:
    """One `Varnel serve` run: its event lines as they come, stdin commands, the end."""

    def __init__(self, sandbox, quillet_args, reply=None, token=None, advert_template=None,
                 no_advert=False, pipe=None, no_pipe=False, after_reply=None, temp=None,
                 appdata=None, env=None, quillet=None, varnel=None, kill_after_ms=None,
                 extra_options=(), prefix=()):
        """`quillet_args`: quillet's arguments. `advert_template`: the template text.
        `env`: {NAME: value, or None to remove it}. `quillet`/`varnel`: other executables
        (copies for the install layout or an impostor). `temp`/`appdata`: folders other than
        the sandbox's. `pipe`: defaults to a socket in the sandbox natively. `prefix`: a command
        that runs Varnel (and so quillet), such as a private hosts file's namespace."""
        self.sandbox = sandbox
        self.quillet_path = quillet or config.quillet()
        self.varnel_path = varnel or config.varnel()
        if not self.varnel_path:
            raise unittest.SkipTest('no Varnel in the build')
        if not self.quillet_path:
            raise unittest.SkipTest('no quillet in the build')
        self.temp = temp or sandbox.temp
        self.appdata = appdata or sandbox.appdata
        opts = ['serve', '--appdata', host_path(self.appdata), '--temp', host_path(self.temp)]
        if token is not None:
            opts += ['--token', token]
        if advert_template is not None:
            opts += ['--advert-template',
                     host_path(sandbox.write('advert-template.json', advert_template))]
        if no_advert:
            opts.append('--no-advert')
        if pipe is None and not config.windows:
            # In the sandbox, so it goes with it even after a kill; one per run, so a run
            # left behind by a failed check does not block the next.
            sandbox.runs += 1
            pipe = sandbox.path('ctl-%d' % sandbox.runs)
        if pipe is not None:
            opts += ['--pipe', pipe]
        if no_pipe:
            opts.append('--no-pipe')
        if reply is not None:
            opts += ['--reply', reply]
        if after_reply is not None:
            opts += ['--after-reply', after_reply]
        if kill_after_ms is not None:
            opts += ['--kill-after', str(kill_after_ms)]
        for name, value in (env or {}).items():
            opts += ['--unset', name] if value is None else ['--env', '%s=%s' % (name, value)]
        opts += list(extra_options)
        quillet_cmd = host_path(self.quillet_path)
        opts += ['--'] + [quillet_cmd] + list(quillet_args)
        if config.windows:
            cmd, penv = [config.wine, self.varnel_path] + opts, wine_env()
        else:
            cmd, penv = [self.varnel_path] + opts, None
        cmd = list(prefix) + cmd
        self.command = cmd
        self.events = []  # (name, value) in arrival order
        self._cursor = collections.defaultdict(int)
        self._cond = threading.Condition()
        self._eof = False
        self.proc = sandbox.track(subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=penv), grace=0)
        sandbox.on_close(self._stop)
        self._stderr = []
        self._readers = [threading.Thread(target=self._read_events, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._readers:
            t.start()

    def _read_events(self):
        try:
            for raw in self.proc.stdout:
                line = raw.decode('utf-8', 'surrogateescape').rstrip('\r\n')
                name, _, value = line.partition(' ')
                with self._cond:
                    self.events.append((name, value))
                    self._cond.notify_all()
        except (OSError, ValueError):  # closed by the cleanup
            pass
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_stderr(self):
        try:
            for raw in self.proc.stderr:
                self._stderr.append(raw.decode('utf-8', 'replace'))
        except (OSError, ValueError):
            pass

    @property
    def stderr(self):
        return ''.join(self._stderr)

    def describe(self):
        lines = ['Varnel command: %s' % ' '.join(shlex.quote(c) for c in self.command),
                 'events so far:'] + ['  %s %s' % e for e in self.events]
        if self.stderr:
            lines.append('Varnel stderr: ' + self.stderr.strip())
        try:
            lines.append('quillet log:')
            lines += ['  ' + l.message for l in read_log(self.temp, strict=False)]
        except OSError:
            pass
        return '\n'.join(lines)

    def expect(self, name, timeout=15.0):
        """The value of the next `name` event not returned before; fails on time-out, or when
        Varnel's output ends first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                start = self._cursor[name]
                for i in range(start, len(self.events)):
                    if self.events[i][0] == name:
                        self._cursor[name] = i + 1
                        return self.events[i][1]
                self._cursor[name] = len(self.events)
                if self._eof:
                    raise VarnelError('Varnel ended without "%s"\n%s' % (name, self.describe()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise VarnelError('no "%s" within %.1f s\n%s' % (name, timeout,
                                                                   self.describe()))
                self._cond.wait(left)

    def seen(self, name):
        """Every value of `name` events seen so far."""
        with self._cond:
            return [v for n, v in self.events if n == name]

    def names(self):
        with self._cond:
            return [n for n, _ in self.events]

    def send(self, command):
        """One stdin command: 'bye', 'write:LITERAL', 'close' or 'wait'."""
        self.proc.stdin.write((command + '\n').encode())
        self.proc.stdin.flush()

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    def quillet_exit(self, timeout=30.0):
        """quillet's exit code, once it has ended (asking again gives the same code)."""
        seen = self.seen('quillet-exit')
        return int(seen[0] if seen else self.expect('quillet-exit', timeout))

    def finish(self, timeout=30.0):
        """Closes stdin, waits for quillet and Varnel to end; quillet's exit code. Varnel
        itself must exit 0."""
        self.close_stdin()
        code = self.quillet_exit(timeout)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise VarnelError('Varnel did not end\n' + self.describe())
        if rc != 0:
            raise VarnelError('Varnel exited %d\n%s' % (rc, self.describe()))
        return code

    def log(self, strict=True):
        return read_log(self.temp, strict)

    def messages(self, strict=True):
        return [l.message for l in self.log(strict)]

    def _stop(self):
        if self.proc.poll() is None:
            # Closing the pipe ends a quillet that is serving; stdin's end then ends Varnel.
            try:
                self.send('close')
            except (BrokenPipeError, OSError, ValueError):
                pass
            self.close_stdin()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                end_process(self.proc)
        for t in self._readers:
            t.join(2)
        _close_pipes(self.proc)


# ---------------------------------------------------------------------------------------------
# quillet run directly


QuilletRun = collections.namedtuple('QuilletRun', 'code stdout stderr log')

_CMD_UNSAFE = set('"%&|<>^')


def run_quillet(sandbox, args, temp=None, appdata=None, env=None, quillet=None, timeout=60.0,
                strict_log=True):
    """Runs quillet without Varnel. TEMP and APPDATA default to the sandbox's folders; pass
    temp=False or appdata=False to leave the variable out, or set them through `env`
    ({NAME: value or None}). Under wine it goes through `cmd /c set ...&& quillet.exe`, the
    only way to hand it other TEMP and APPDATA values; cmd's special characters in arguments
    are refused there (start quillet through Varnel for those). Returns QuilletRun with the
    exit code, the console output (which must stay empty) and the log records."""
    exe = quillet or config.quillet()
    if not exe:
        raise unittest.SkipTest('no quillet in the build')
    changes = collections.OrderedDict()
    changes['TEMP'] = None if temp is False else (temp or sandbox.temp)
    changes['APPDATA'] = None if appdata is False else (appdata or sandbox.appdata)
    for k, v in (env or {}).items():
        changes[k] = v
    if config.windows:
        cmd_parts = []
        for name, value in changes.items():
            shown = '' if value is None else (host_path(value) if name in ('TEMP', 'APPDATA')
                                              else value)
            if _CMD_UNSAFE & set(shown) or ' ' in shown:
                raise ValueError('cannot pass %s=%r through cmd' % (name, shown))
            cmd_parts += ['set', '%s=%s&&' % (name, shown)]
        for a in args:
            if _CMD_UNSAFE & set(a):
                raise ValueError('argument %r has characters cmd would act on' % a)
        cmd = [config.wine, 'cmd', '/c'] + cmd_parts + [windows_path(exe)] + list(args)
        penv = wine_env()
    else:
        penv = dict(os.environ)
        for name, value in changes.items():
            if value is None:
                penv.pop(name, None)
            else:
                penv[name] = value
        cmd = [exe] + list(args)
    proc = sandbox.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=penv,
                         start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end_process(proc)
        sweep_orphans(sandbox.markers)
        raise AssertionError('quillet did not end within %.0f s: %r' % (timeout, cmd))
    if config.windows:
        sweep_orphans(sandbox.markers)
    log_dir = changes['TEMP']
    log = read_log(log_dir, strict_log) if log_dir and os.path.isdir(log_dir) else []
    if config.windows:
        # wine's own notices go to stderr; the program writes nothing there itself.
        err = b'\n'.join(l for l in err.splitlines() if not l.startswith(b'wine'))
    return QuilletRun(proc.returncode, out, err, log)


# ---------------------------------------------------------------------------------------------
# sshd


def free_port(address='127.0.0.1'):
    with socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


class Sshd:
    """A throwaway OpenSSH server on 127.0.0.1 (or `listen`, such as ::1) with a generated host
    key and user key."""

    SSHD = '/usr/sbin/sshd'

    def __init__(self, sandbox, listen='127.0.0.1'):
        self.listen = listen
        if not os.path.exists(self.SSHD) or not shutil.which('ssh-keygen'):
            raise unittest.SkipTest('OpenSSH server not installed')
        self.sandbox = sandbox
        self.dir = sandbox.path('sshd')
        os.makedirs(self.dir)
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.host_key = os.path.join(self.dir, 'host_key')
        self.user_key = os.path.join(self.dir, 'user_key')
        for key in (self.host_key, self.user_key):
            subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', 'quillet-e2e',
                            '-f', key], check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
        self.authorized_keys = os.path.join(self.dir, 'authorized_keys')
        shutil.copyfile(self.user_key + '.pub', self.authorized_keys)
        self.known_hosts = os.path.join(self.dir, 'known_hosts')
        self.log_path = os.path.join(self.dir, 'sshd.log')
        os.makedirs('/run/sshd', exist_ok=True)  # privilege separation folder
        self.proc = None
        for _ in range(5):
            self.port = free_port(listen)
            if self._start():
                return
        raise AssertionError('sshd did not start:\n' + self.log())

    def _config(self):
        d = self.dir
        lines = [
            'Port %d' % self.port,
            'ListenAddress %s' % ('[%s]' % self.listen if ':' in self.listen else self.listen),
            'HostKey %s' % self.host_key,
            'PidFile %s' % os.path.join(d, 'sshd.pid'),
            'AuthorizedKeysFile %s' % self.authorized_keys,
            'AllowUsers %s' % self.user,
            'PermitRootLogin prohibit-password',
            'PubkeyAuthentication yes',
            'PasswordAuthentication no',
            'KbdInteractiveAuthentication no',
            'StrictModes no',
            'UsePAM no',
            'UseDNS no',
            'PrintMotd no',
            'PrintLastLog no',
            'X11Forwarding no',
            'Subsystem sftp internal-sftp',
            'LogLevel INFO',
        ]
        path = os.path.join(d, 'sshd_config')
        with open(path, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        return path

    def _start(self):
        conf = self._config()
        logf = open(self.log_path, 'ab')
        self.proc = self.sandbox.popen([self.SSHD, '-D', '-e', '-f', conf], grace=3.0,
                                       stdout=logf, stderr=logf)
        logf.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False  # port taken in between, or a bad config: see the log
            if 'Server listening on %s port %d' % (self.listen, self.port) in self.log():
                return True
            time.sleep(0.05)
        end_process(self.proc)
        return False

    def log(self):
        try:
            with open(self.log_path, 'r', errors='replace') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def url(self, user=None, password=None, host=None):
        """The ssh:// argument that makes quillet dial this server."""
        host = host or self.listen
        cred = user or self.user
        if password is not None:
            cred += ':' + password
        return 'ssh://%s@%s:%d' % (cred, '[%s]' % host if ':' in host else host, self.port)

    def nonce_file(self, nonce_hex, name='nonce.txt'):
        return self.sandbox.write(os.path.join('sshd', name), nonce_hex + '\n', 0o600)

    def ssh_command(self, local_port, nonce_file, remote_command=None, options=()):
        """ssh through quillet: the ProxyCommand is the native Varnel proxy to quillet's
        loopback port, presenting the nonce from `nonce_file`."""
        varnel = config.native_varnel()
        if not varnel:
            raise unittest.SkipTest('no native Varnel for the ProxyCommand')
        proxy = '%s proxy --port %d --nonce-file %s' % (shlex.quote(varnel), local_port,
                                                        shlex.quote(nonce_file))
        cmd = ['ssh', '-F', '/dev/null',
               '-o', 'UserKnownHostsFile=%s' % self.known_hosts,
               '-o', 'GlobalKnownHostsFile=/dev/null',
               '-o', 'StrictHostKeyChecking=no',
               '-o', 'BatchMode=yes',
               '-o', 'IdentitiesOnly=yes',
               '-o', 'IdentityFile=%s' % self.user_key,
               '-o', 'PasswordAuthentication=no',
               '-o', 'ConnectTimeout=20',
               '-o', 'LogLevel=ERROR',
               '-o', 'ProxyCommand=%s' % proxy]
        cmd += list(options)
        cmd += ['-p', str(self.port), '%s@127.0.0.1' % self.user]
        if remote_command is not None:
            cmd.append(remote_command)
        return cmd

    def run_ssh(self, local_port, nonce_hex, remote_command, input=None, timeout=60.0,
                options=()):
        """Runs one ssh command through quillet; a CompletedProcess with bytes output."""
        cmd = self.ssh_command(local_port, self.nonce_file(nonce_hex), remote_command, options)
        proc = self.sandbox.popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(input, timeout)
        except subprocess.TimeoutExpired:
            end_process(proc)
            raise AssertionError('ssh did not end within %.0f s\nsshd log:\n%s'
                                 % (timeout, self.log()))
        return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


# ---------------------------------------------------------------------------------------------
# Forwarding through a real ssh client: the host's side of a whole run

# What a sanitizer writes when it finds something. quillet ends through _exit, so its exit code
# does not show a report: its standard error (which Varnel passes on) has to be read.
SANITIZER_MARKERS = ('ERROR: AddressSanitizer', 'runtime error:', 'WARNING: ThreadSanitizer',
                     'ERROR: LeakSanitizer')


def sanitizer_reports(text):
    if isinstance(text, bytes):
        text = text.decode('utf-8', 'replace')
    return [line for line in text.splitlines() if any(m in line for m in SANITIZER_MARKERS)]


def halt_on_sanitizer_report():
    """Every sanitized child stops at its first report instead of carrying on."""
    for var in ('ASAN_OPTIONS', 'TSAN_OPTIONS', 'UBSAN_OPTIONS'):
        current = os.environ.get(var, '')
        if 'halt_on_error' not in current:
            os.environ[var] = (current + ':' if current else '') + 'halt_on_error=1'


class Forwarding:
    """One quillet run served by Varnel for a throwaway sshd, with ssh clients that go through
    quillet's loopback port. Every secret of the run is remembered, and when the test ends its
    log is checked for them and every standard error seen for sanitizer reports (a failure
    there fails the test)."""

    def __init__(self, test, password=None, sshd=None, **serve_kw):
        self.test = test
        self.sandbox = test.sandbox
        self.sshd = sshd or test.sshd()
        # ':' and '@' inside the password (quillet must split at the last '@'), and a quotation
        # mark and a backslash that the request has to escape.
        self.password = password if password is not None else \
            'pw:%s@"\\%s' % (os.urandom(4).hex(), os.urandom(4).hex())
        self.url = self.sshd.url(password=self.password)
        self.varnel = test.serve([self.url], **serve_kw)
        self.pipe = self.varnel.expect('pipe')
        self.token = self._advert_token()
        self.port = None
        self.nonce = None
        self.request = None
        self._stderrs = []
        test.addCleanup(self.check_clean)

    def _advert_token(self):
        path = self.varnel.expect('advert')
        if config.windows and path[1:3] == ':\\':
            path = path[2:].replace('\\', '/')
        with open(path, 'rb') as f:
            return json.loads(f.read())['token']

    def ready(self, timeout=20.0):
        """Waits for the request and Varnel's positive reply; self after that."""
        v = self.varnel
        self.request = json.loads(bytes.fromhex(v.expect('request-raw', timeout)))
        self.port = int(v.expect('local-port'))
        self.nonce = v.expect('nonce')
        v.expect('reply-sent')
        self.nonce_file = self.sshd.nonce_file(self.nonce)
        return self

    def ssh_command(self, remote_command, options=()):
        return self.sshd.ssh_command(self.port, self.nonce_file, remote_command, options)

    def ssh(self, remote_command, input=None, timeout=60.0):
        """One ssh command through quillet; a CompletedProcess with bytes output."""
        r = self.sshd.run_ssh(self.port, self.nonce, remote_command, input, timeout)
        self._stderrs.append(r.stderr)
        return r

    def ssh_popen(self, remote_command):
        """An ssh command through quillet that the test talks to (stdin, stdout and stderr are
        pipes), ended with the test; finish it with ssh_finish."""
        return self.sandbox.popen(self.ssh_command(remote_command), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def ssh_finish(self, proc, input=None, timeout=60.0):
        """Waits for an ssh of ssh_popen; a CompletedProcess with bytes output (what the
        test has not read itself)."""
        if proc.stdin and proc.stdin.closed:
            proc.stdin = None
        try:
            out, err = proc.communicate(input, timeout)
        except subprocess.TimeoutExpired:
            end_process(proc)
            raise AssertionError('ssh did not end within %.0f s\nsshd log:\n%s'
                                 % (timeout, self.sshd.log()))
        self._stderrs.append(err)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def messages(self):
        return self.varnel.messages()

    def wait_log(self, message, count=1, timeout=20.0):
        """Waits until `message` is in the log `count` times; the messages then."""
        deadline = time.monotonic() + timeout
        while True:
            messages = self.varnel.messages(strict=False)
            if messages.count(message) >= count:
                return messages
            if time.monotonic() > deadline:
                raise AssertionError('%r not %d times in the log within %.0f s\n%s'
                                     % (message, count, timeout, self.varnel.describe()))
            time.sleep(0.05)

    def assert_messages(self, formats, messages=None):
        """The log holds exactly these messages (formats as for message_pattern), in order."""
        messages = self.messages() if messages is None else messages
        logs.assert_messages(self.test, [message_pattern(f) for f in formats], messages)

    def secrets(self):
        """(label, bytes) of every secret text of this run that the log must not hold."""
        out = [('password', self.password.encode()),
               ('password, escaped', json.dumps(self.password)[1:-1].encode()),
               ('token', self.token.encode()),
               ('pipe name', self.pipe.encode())]
        tail = re.split(r'[\\/]', self.pipe)[-1]
        if len(tail) >= 8:
            out.append(('pipe name tail', tail.encode()))
        if self.nonce:
            out += [('nonce hex', self.nonce.encode()),
                    ('nonce hex (upper case)', self.nonce.upper().encode()),
                    ('raw nonce', bytes.fromhex(self.nonce))]
        return out

    def check_clean(self):
        v = self.varnel
        if v.proc.poll() is None:
            v._stop()
        for t in v._readers:
            t.join(5)
        try:
            with open(os.path.join(v.temp, 'quillet.log'), 'rb') as f:
                data = f.read()
        except FileNotFoundError:
            data = b''
        leaked = [label for label, secret in self.secrets() if secret and secret in data]
        self.test.assertEqual(leaked, [], 'secrets in the log:\n' + data.decode('utf-8', 'replace'))
        errs = [v.stderr] + [e.decode('utf-8', 'replace') for e in self._stderrs]
        reports = [r for text in errs for r in sanitizer_reports(text)]
        self.test.assertEqual(reports, [], 'sanitizer report:\n' + '\n'.join(errs))


# ---------------------------------------------------------------------------------------------
# unittest glue


# ---------------------------------------------------------------------------------------------
# Memory layouts of the memory scans
#
# Where the argument block lies relative to the 32-byte loads of the vectorised string functions
# moves with the size of the environment, and with it which pieces of a secret a vector register
# (and whatever spills it) may hold. A scan case that passes at one environment size proves
# nothing about another, so each runs once per padding of the environment by 0 to 31 bytes.

#
# The sanitizer builds' runs also bind every shared object's symbols at start-up (LD_BIND_NOW).
# Their runtimes and libstdc++ are shared libraries bound lazily, and each lazy binding spills the
# vector registers, with whatever pieces of the argument block they hold, onto the stack: copies
# no wipe of the program can reach. The plain builds run as shipped: they link with "-z now", and
# the one lazy binding left (libc's, at the first thread start) finds the vector registers zeroed
# by the POSIX provider, which is what these scans then prove.

ALIGNMENT_VARIABLE = 'QUILLET_ALIGN'
ALIGNMENTS = tuple(range(32))


def alignment_env(pad):
    """The environment of a scanned run: padded by `pad` bytes (beyond the variable's empty
    form); in a sanitizer build, every shared object bound at start-up."""
    env = {ALIGNMENT_VARIABLE: 'a' * pad}
    if sanitizer:
        env['LD_BIND_NOW'] = '1'
    return env


class TestCase(unittest.TestCase):
    """A test with its own Sandbox (self.sandbox), ended and removed when the test is over."""

    def each_alignment(self, body, parallel=1, case=None):
        """Calls body(pad) for every pad of ALIGNMENTS, `parallel` of them at a time, and reports
        each pad whose call failed as a subtest of its own (align=pad, and case= when given)
        with its message. `body` must be safe to run beside itself when `parallel` > 1."""
        failures = {}
        lock = threading.Lock()
        pending = list(ALIGNMENTS)

        def worker():
            while True:
                with lock:
                    if not pending:
                        return
                    pad = pending.pop(0)
                try:
                    body(pad)
                except BaseException as e:  # reported below, on the test's own thread
                    with lock:
                        failures[pad] = e

        if parallel <= 1:
            worker()
        else:
            threads = [threading.Thread(target=worker, daemon=True)
                       for _ in range(min(parallel, len(ALIGNMENTS)))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        named = {} if case is None else {'case': case}
        for pad in sorted(failures):
            with self.subTest(align=pad, **named):
                raise failures[pad]

    def setUp(self):
        super().setUp()
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)

    def serve(self, quillet_args, **kw):
        return Varnel(self.sandbox, quillet_args, **kw)

    def run_quillet(self, args, **kw):
        return run_quillet(self.sandbox, args, **kw)

    def sshd(self, listen='127.0.0.1'):
        return Sshd(self.sandbox, listen)

    def forwarding(self, **kw):
        return Forwarding(self, **kw)

    def assertLogContains(self, messages, expected):
        """Every text of `expected` is a whole message of the log, in this order."""
        at = 0
        for text in expected:
            try:
                at = messages.index(text, at) + 1
            except ValueError:
                self.fail('%r not in the log (in order) of:\n  %s'
                          % (text, '\n  '.join(messages)))


def parse_args(argv):
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument('--build')
    p.add_argument('--windows', action='store_true')
    p.add_argument('--native-build')
    p.add_argument('--sanitizer', default='')
    known, rest = p.parse_known_args(argv)
    global config, sanitizer
    sanitizer = known.sanitizer
    if sanitizer:
        halt_on_sanitizer_report()
    config = Config(known.build or os.environ.get('QUILLET_BUILD'),
                    known.windows or os.environ.get('QUILLET_WINDOWS') == '1',
                    known.native_build or os.environ.get('QUILLET_NATIVE_BUILD'))
    return rest


def main():
    """Entry of a test file: harness options first, the rest goes to unittest."""
    rest = parse_args(sys.argv[1:])
    if config.windows:
        if not config.wine:
            print('wine is not installed', file=sys.stderr)
            sys.exit(1)
        # Every child inherits the prefix, whichever way it is started.
        os.environ['WINEPREFIX'] = wine_prefix()
        # Before becoming the subreaper: wine's service processes started now must not be
        # adopted by this test process.
        ensure_wineserver()
    become_subreaper()
    unittest.main(module='__main__', argv=[sys.argv[0]] + rest)
