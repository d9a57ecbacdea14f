"""Varnel and the harness without quillet: a small Python stand-in plays quillet's side of the
advert and the control pipe, so advert writing, pipe serving, request checking, the replies,
the stdin commands and the proxy are proven on their own."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# The stand-in below is a Python script that only a native Varnel can start.
E2E_NATIVE_ONLY = True

# Reads the advert, connects to the control socket (optionally dropping the first connection),
# sends one request line, then reports in quillet's log format what it received.
STAND_IN = r'''#!/usr/bin/python3
import json, os, socket, struct, sys, time

args = sys.argv[1:]
def opt(name, default=None):
    return args[args.index(name) + 1] if name in args else default

def log(msg):
    t = time.time()
    stamp = time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(t)) + '.%03d' % (int(t * 1000) % 1000)
    with open(os.path.join(os.environ['TEMP'], 'quillet.log'), 'ab') as f:
        f.write(('[%s #%d] %s\r\n' % (stamp, os.getpid(), msg)).encode())

for name in ['TEMP', 'APPDATA'] + (opt('--show-env') or '').split(',')[:-1]:
    log('env %s=%s' % (name, os.environ.get(name, '-')))
try:
    with open(os.path.join(os.environ['APPDATA'], 'Varnel', 'quillet.json'), 'rb') as f:
        advert = json.loads(f.read())
except (OSError, ValueError, KeyError):
    log('no advert')
    sys.exit(12)

def connect():
    for _ in range(20):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(advert['pipe'])
            return s
        except OSError:
            s.close()
            time.sleep(0.05)
    log('no pipe')
    sys.exit(13)

s = connect()
pid = struct.unpack('3i', s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
log('peer %d %s' % (pid, os.readlink('/proc/%d/exe' % pid)))
if '--drop-first' in args:
    s.close()
    s = connect()

request = opt('--request-hex')
if request is None:
    line = ('{"token":"%s","action":"open","localPort":4242,"realHost":"example.org",'
            '"realPort":22,"username":"u","password":"p\\"w","keep":1,"nonce":"%s"}\n'
            % (advert['token'], '0f' * 32))
    request = line.encode().hex()
s.sendall(bytes.fromhex(request))
log('sent ' + request)

# The reply: up to its line feed, the end of the stream, or the wait running out.
start = time.monotonic()
window = float(opt('--reply-wait', '1.5'))
reply, status = b'', 'timeout'
while b'\n' not in reply:
    left = start + window - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        chunk = s.recv(4096)
    except socket.timeout:
        break
    if not chunk:
        status = 'eof'
        break
    reply += chunk
if b'\n' in reply:
    status = 'line'
log('reply %s %s %d' % (status, reply.hex() or '-', int((time.monotonic() - start) * 1000)))

if '--watch' in args and status != 'eof':
    s.settimeout(None)
    rest = b''
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        rest += chunk
    log('watched ' + (rest.hex() or '-'))
sys.exit(int(opt('--exit', '0')))
'''

GOOD = {
    'token': None,  # the advert's
    'action': 'open',
    'localPort': 4242,
    'realHost': 'example.org',
    'realPort': 22,
    'username': 'u',
    'password': 'p"w',
    'keep': 1,
    'nonce': '0f' * 32,
}


def request_line(advert_token, **changes):
    """A request built the way quillet writes it, with members replaced or dropped (None)."""
    members = dict(GOOD, token=advert_token)
    members.update(changes)
    parts = ['"%s":%s' % (k, json.dumps(v, ensure_ascii=False, separators=(',', ':')))
             for k, v in members.items() if v is not None]
    return '{' + ','.join(parts) + '}\n'


class HostSmoke(harness.TestCase):

    def setUp(self):
        super().setUp()
        if harness.config.windows:
            self.skipTest('the stand-in is a native script')
        if not harness.config.varnel():
            self.skipTest('no Varnel in the build')
        self.stand_in = self.sandbox.write('stand-in/quillet', STAND_IN, 0o755)

    def serve(self, stand_in_args=(), **kw):
        kw.setdefault('quillet', self.stand_in)
        return super().serve(list(stand_in_args), **kw)

    def stand_in_log(self, prefix):
        """Values of the stand-in's log messages that start with `prefix` + a blank."""
        return [m[len(prefix) + 1:] for m in self.sandbox.messages() if m.startswith(prefix + ' ')]

    def stand_in_logged(self, prefix, timeout=10):
        """stand_in_log once it holds a value: the stand-in logs what it sent or read after
        the fact, so its line may come later than Varnel's event about the same bytes."""
        deadline = time.monotonic() + timeout
        while not self.stand_in_log(prefix) and time.monotonic() < deadline:
            time.sleep(0.02)
        values = self.stand_in_log(prefix)
        self.assertTrue(values, 'the stand-in logged no "%s" within %d s' % (prefix, timeout))
        return values

    def reply_seen(self):
        status, data, ms = self.stand_in_logged('reply')[-1].split(' ')
        return status, (b'' if data == '-' else bytes.fromhex(data)), int(ms)

    def test_full_exchange_with_dropped_first_connection(self):
        v = self.serve(['--drop-first', '--watch', '--exit', '7'], token='Tok3n')
        advert_path = v.expect('advert')
        self.assertEqual(advert_path, os.path.join(self.sandbox.appdata, 'Varnel', 'quillet.json'))
        pipe = v.expect('pipe')
        with open(advert_path, 'rb') as f:
            self.assertEqual(f.read(), ('{"pipe":"%s","token":"Tok3n"}' % pipe).encode())
        child_pid = int(v.expect('quillet-pid'))
        v.expect('pipe-drop')  # the first connection carried nothing
        self.assertEqual(v.expect('request'), 'ok')
        sent = bytes.fromhex(self.stand_in_logged('sent')[0])
        self.assertEqual(bytes.fromhex(v.expect('request-raw')), sent)
        self.assertEqual(v.expect('local-port'), '4242')
        self.assertEqual(v.expect('nonce'), '0f' * 32)
        v.expect('reply-sent')
        self.assertEqual(self.reply_seen()[:2], ('line', b'{"ok":true}\n'))
        self.assertEqual(v.names().count('pipe-connect'), 2)

        v.send('bye')
        v.expect('wrote')
        v.send('close')
        v.expect('pipe-closed')
        self.assertEqual(v.finish(), 7)
        self.assertEqual(self.stand_in_log('watched'), ['627965'])  # "bye"
        self.assertEqual(self.stand_in_log('env'), ['TEMP=' + self.sandbox.temp,
                                                    'APPDATA=' + self.sandbox.appdata])
        # The socket is served by Varnel's own process: the credential check relies on it.
        peer_pid, peer_exe = self.stand_in_log('peer')[0].split(' ', 1)
        self.assertEqual(int(peer_pid), v.proc.pid)
        self.assertEqual(os.path.basename(peer_exe), 'Varnel')
        self.assertEqual({l.pid for l in self.sandbox.log()}, {child_pid})

    def test_request_checks(self):
        tok = 'Tok3n'
        cases = [
            ('as quillet writes it', request_line(tok), None),
            ('escapes in the password', request_line(tok, password='a\\"\t\u00e9\x01'), None),
            ('empty password', request_line(tok, password=''), None),
            ('other token', request_line('Tok3m'), 'token differs'),
            ('token missing', request_line(tok, token=None), 'member 1 is "action"'),
            ('action first', request_line(tok).replace('"token":"Tok3n","action":"open"',
                                                      '"action":"open","token":"Tok3n"'),
             'member 1 is "action", not "token"'),
            ('action close', request_line(tok, action='close'), 'action is not "open"'),
            ('port as string', request_line(tok, localPort='4242'), 'localPort is not a number'),
            ('port zero', request_line(tok, localPort=0), 'localPort is not a number'),
            ('port 65536', request_line(tok, realPort=65536), 'realPort is not a number'),
            ('empty user', request_line(tok, username=''), 'username is empty'),
            ('keep 2', request_line(tok, keep=2), 'keep is not 1'),
            ('nonce upper case', request_line(tok, nonce='0F' * 32), 'nonce is not 64'),
            ('nonce short', request_line(tok, nonce='0f' * 31), 'nonce is not 64'),
            ('tenth member', request_line(tok)[:-2] + ',"x":1}\n', '10 members, not 9'),
            ('nonce missing', request_line(tok, nonce=None), '8 members, not 9'),
            ('blank after a colon', request_line(tok).replace('"keep":1', '"keep": 1'),
             'white space at byte'),
            ('CR LF ending', request_line(tok)[:-1] + '\r\n', 'carriage return'),
            ('raw tab in a string', request_line(tok).replace('p\\"w', 'p\tw'),
             'raw control character'),
            ('no line feed', request_line(tok)[:-1], 'no line feed'),
        ]
        for name, line, reason in cases:
            with self.subTest(name):
                v = self.serve(['--request-hex', line.encode().hex(), '--reply-wait', '0.2'],
                               token=tok, reply='ok')
                verdict = v.expect('request')
                if reason is None:
                    self.assertEqual(verdict, 'ok')
                else:
                    self.assertTrue(verdict.startswith('bad ') and reason in verdict,
                                    '%r does not give %r' % (verdict, reason))
                self.assertEqual(bytes.fromhex(v.expect('request-raw')), line.encode())
                v.finish()

    def test_port_and_nonce_reported_beside_a_bad_token(self):
        v = self.serve(['--request-hex', request_line('x', nonce='ab' * 32).encode().hex(),
                        '--reply-wait', '0.2'], token='y')
        self.assertEqual(v.expect('request'), 'bad token differs from the advert\'s')
        self.assertEqual(v.expect('local-port'), '4242')
        self.assertEqual(v.expect('nonce'), 'ab' * 32)
        v.finish()

    def test_reply_modes(self):
        ok = b'{"ok":true}\n'
        cases = [
            # reply, after-reply, stand-in reply wait, (status, bytes), minimum delay ms
            ('ok', None, 1.5, ('line', ok), 0),
            ('text:{"ok":false,"error":"no-way"}\\n', None, 1.5,
             ('line', b'{"ok":false,"error":"no-way"}\n'), 0),
            ('text:\\x00\\tab\\\\', None, 0.5, ('timeout', b'\x00\tab\\'), 0),
            ('none', None, 0.5, ('timeout', b''), 0),
            ('close', None, 1.5, ('eof', b''), 0),
            ('late:600', None, 2.0, ('line', ok), 550),
        ]
        for reply, after, wait, seen, min_ms in cases:
            with self.subTest(reply):
                v = self.serve(['--reply-wait', str(wait)], reply=reply, after_reply=after)
                self.assertEqual(v.expect('request'), 'ok')
                self.assertEqual(v.quillet_exit(), 0)
                status, data, ms = self.reply_seen()
                self.assertEqual((status, data), seen)
                self.assertGreaterEqual(ms, min_ms)
                names = v.names()
                self.assertEqual('reply-sent' in names, reply not in ('none', 'close'))
                self.assertEqual('pipe-closed' in names, reply == 'close')
                v.finish()

    def test_after_reply_and_commands_reach_the_client_unchanged(self):
        v = self.serve(['--watch'], after_reply='bye')
        v.expect('after-reply-sent')
        v.send('write:a\\x00\\n\\\\b')
        self.assertEqual(v.expect('wrote'), '5')
        v.send('write:\\q')
        self.assertIn('unknown escape', v.expect('bad-command'))
        v.send('frobnicate')
        self.assertEqual(v.expect('bad-command'), 'frobnicate')
        v.send('close')
        v.expect('pipe-closed')
        self.assertEqual(v.finish(), 0)
        # Whatever the reply read left over, plus the watch, is everything sent in order.
        status, data, _ = self.reply_seen()
        watched = self.stand_in_log('watched')[0]
        received = data + (b'' if watched == '-' else bytes.fromhex(watched))
        self.assertEqual(received, b'{"ok":true}\nbye' + b'a\x00\n\\b')

    def test_adverts(self):
        pipe = self.sandbox.path('c"t\\l')
        template = '{\n  "token" : "{token}",\n  "other": [1, {"pipe": 2}],\n  "pipe":"{pipe}"\n}\n'
        v = self.serve(['--reply-wait', '0.2'], token='T0k', pipe=pipe,
                       advert_template=template)
        path = v.expect('advert')
        with open(path, encoding='utf-8') as f:
            text = f.read()
        self.assertEqual(text, template.replace('{token}', 'T0k').replace(
            '{pipe}', pipe.replace('\\', '\\\\').replace('"', '\\"')))
        self.assertEqual(json.loads(text)['pipe'], pipe)
        self.assertEqual(v.expect('pipe'), pipe)
        self.assertEqual(v.expect('request'), 'ok')
        v.finish()
        self.assertFalse(os.path.exists(pipe), 'the socket is removed at the end')

    def test_default_tokens_are_random(self):
        tokens = []
        for _ in range(2):
            v = self.serve(['--reply-wait', '0.2'], appdata=self.sandbox.path('ad%d' % len(tokens)))
            with open(v.expect('advert'), 'rb') as f:
                tokens.append(json.loads(f.read())['token'])
            self.assertEqual(v.expect('request'), 'ok')
            v.finish()
        for t in tokens:
            self.assertRegex(t, r'^[A-Za-z0-9]{16,}$')
        self.assertNotEqual(tokens[0], tokens[1])

    def test_missing_advert_or_pipe_is_what_the_client_sees(self):
        cases = [
            ({'no_advert': True}, 12, 'no advert'),
            ({'no_pipe': True}, 13, 'no pipe'),
        ]
        for kw, code, message in cases:
            with self.subTest(message):
                v = self.serve(**kw)
                self.assertEqual(v.finish(), code)
                self.assertIn(message, self.sandbox.messages())
                self.assertNotIn('pipe-connect', v.names())
                advert = os.path.join(self.sandbox.appdata, 'Varnel', 'quillet.json')
                self.assertEqual('advert' in v.names(), 'no_advert' not in kw)
                self.assertEqual(os.path.exists(advert), 'no_advert' not in kw)
                if os.path.exists(advert):
                    os.remove(advert)

    def test_environment_changes_reach_the_child(self):
        other_temp = self.sandbox.path('other-temp')
        os.makedirs(other_temp)
        v = self.serve(['--reply-wait', '0.2', '--show-env', 'EXTRA_SET,HOME,'], temp=other_temp,
                       env={'EXTRA_SET': 'x=y', 'HOME': None})
        v.finish()
        self.assertEqual(self.sandbox.messages(), [])
        env = [l.message for l in harness.read_log(other_temp) if l.message.startswith('env ')]
        self.assertEqual(env, ['env TEMP=' + other_temp, 'env APPDATA=' + self.sandbox.appdata,
                               'env EXTRA_SET=x=y', 'env HOME=-'])

    def test_env_options_override_the_folders(self):
        # The advert goes under --appdata, but the client is told of another folder.
        elsewhere = self.sandbox.path('elsewhere')
        v = self.serve(env={'APPDATA': elsewhere})
        self.assertEqual(v.finish(), 12)
        self.assertEqual(self.stand_in_log('env')[1], 'APPDATA=' + elsewhere)
        self.assertTrue(os.path.exists(v.expect('advert')))
        v = self.serve(env={'TEMP': None}, reply='none')
        self.assertEqual(v.finish(), 1)  # the stand-in fails at its first log line
        self.assertIn("KeyError: 'TEMP'", v.stderr)

    def test_served_by_the_copy_that_runs(self):
        # The client sees the path of whichever Varnel executable listens: an install root's
        # Varnel, or a copy under another name.
        layouts = [('install/Varnel', 'install/resources/bin/quillet'),
                   ('elsewhere/Notvarnel', 'elsewhere/quillet')]
        for varnel_rel, stand_in_rel in layouts:
            with self.subTest(varnel_rel):
                varnel = self.sandbox.path(varnel_rel)
                stand_in = self.sandbox.path(stand_in_rel)
                os.makedirs(os.path.dirname(varnel), exist_ok=True)
                os.makedirs(os.path.dirname(stand_in), exist_ok=True)
                shutil.copy2(harness.config.varnel(), varnel)
                shutil.copy2(self.stand_in, stand_in)
                v = self.serve(['--reply-wait', '0.2'], varnel=varnel, quillet=stand_in)
                v.finish()
                self.assertEqual(self.stand_in_log('peer')[-1].split(' ', 1)[1], varnel)

    def test_client_dies_with_varnel(self):
        sleeper = self.sandbox.write('stand-in/sleeper', '#!/bin/sh\nexec sleep 60\n', 0o755)
        v = self.serve(no_pipe=True, no_advert=True, quillet=sleeper)
        pid = int(v.expect('quillet-pid'))
        v.proc.send_signal(signal.SIGKILL)
        v.proc.wait(10)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and process_alive(pid):
            time.sleep(0.05)
        self.assertFalse(process_alive(pid), 'the client outlived Varnel')

    def test_default_socket_folder_goes_with_varnel(self):
        # Varnel's own socket folder under /tmp is removed however Varnel ends, a kill aside.
        # The child that ends by itself waits for a gate file, so that the socket is looked at
        # while Varnel surely still runs.
        gate = self.sandbox.path('child-may-end')
        for name, child, stop in [('quillet ended',
                                   'until [ -e %s ]; do sleep 0.02; done' % gate, None),
                                  ('SIGTERM', 'exec sleep 30', signal.SIGTERM),
                                  ('SIGINT', 'exec sleep 30', signal.SIGINT)]:
            with self.subTest(name):
                proc = self.sandbox.popen([harness.config.varnel(), 'serve', '--no-advert', '--',
                                           '/bin/sh', '-c', child], stdout=subprocess.PIPE)
                line = proc.stdout.readline().decode().split()
                self.assertEqual(line[0], 'pipe')
                folder = os.path.dirname(line[1])
                self.assertRegex(folder, r'^/tmp/varnel-%d-' % proc.pid)
                self.assertTrue(os.path.exists(line[1]))
                proc.stdout.readline()  # quillet-pid: the child runs
                if stop:
                    proc.send_signal(stop)
                else:
                    self.sandbox.write('child-may-end', '')
                self.assertEqual(proc.wait(10), -stop if stop else 0)
                self.assertFalse(os.path.exists(folder))

    def test_usage_errors(self):
        varnel = harness.config.varnel()
        cases = [
            ([], 'usage'),
            (['host'], 'unknown command host'),
            (['serve', '--no-advert', '/bin/true'], 'unknown serve option /bin/true'),
            (['serve', '--no-advert'], 'needs -- QUILLET_PATH'),
            (['serve', '--reply', 'maybe', '--', '/bin/true'], '--reply takes'),
            (['serve', '--reply', 'late:x', '--', '/bin/true'], '--reply takes'),
            (['serve', '--reply', 'text:\\x4', '--', '/bin/true'], 'two hex digits'),
            (['serve', '--after-reply', 'a\\', '--', '/bin/true'], 'lone backslash'),
            (['serve', '--no-advert', '--pipe', '/nonexistent/dir/ctl', '--', '/bin/true'],
             'cannot serve'),
            (['serve', '--no-advert', '--pipe', '/tmp/' + 'x' * 120, '--', '/bin/true'],
             'longer than 107'),
            (['serve', '--no-advert', '--pipe', self.sandbox.path('p'), '--',
              self.sandbox.path('missing')], 'exec'),
            (['proxy', '--port', '1'], 'needs --port and --nonce'),
            (['proxy', '--port', '0', '--nonce', '00'], '--port takes'),
            (['proxy', '--port', '1', '--nonce', 'abc'], 'two per byte'),
        ]
        for args, message in cases:
            with self.subTest(args):
                r = subprocess.run([varnel] + args, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=10)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr.decode())
                self.assertNotIn(b'quillet-pid', r.stdout)


def process_alive(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except FileNotFoundError:
        return False


class Proxy(harness.TestCase):
    """`Varnel proxy` against a plain TCP listener of the test."""

    def setUp(self):
        super().setUp()
        self.varnel = harness.config.native_varnel()
        if not self.varnel:
            self.skipTest('no native Varnel')
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.addCleanup(self.listener.close)

    def test_nonce_first_then_both_directions(self):
        nonce = bytes(range(1, 33))
        nonce_file = self.sandbox.write('n.txt', nonce.hex() + '\n')
        for source in (['--nonce', nonce.hex().upper()], ['--nonce-file', nonce_file]):
            with self.subTest(source[0]):
                port = self.listener.getsockname()[1]
                proc = self.sandbox.popen(
                    [self.varnel, 'proxy', '--port', str(port)] + source +
                    ['--extra', 'SSH-2.0-x\\r\\n'],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                conn, _ = self.listener.accept()
                conn.settimeout(10)
                first = b''
                while len(first) < 43:
                    chunk = conn.recv(4096)
                    self.assertTrue(chunk, 'proxy closed early')
                    first += chunk
                self.assertEqual(first, nonce + b'SSH-2.0-x\r\n')

                proc.stdin.write(b'to server')
                proc.stdin.close()  # half-close: the server sees the end, can still answer
                got = b''
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                self.assertEqual(got, b'to server')
                conn.sendall(b'to client \x00\xff')
                conn.close()
                out = proc.stdout.read()
                self.assertEqual(proc.wait(10), 0)
                self.assertEqual(out, b'to client \x00\xff')

    def test_ends_when_the_server_closes_while_stdin_stays_open(self):
        port = self.listener.getsockname()[1]
        proc = self.sandbox.popen([self.varnel, 'proxy', '--port', str(port), '--nonce', '00'],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        conn, _ = self.listener.accept()
        conn.settimeout(10)
        self.assertEqual(conn.recv(10), b'\x00')
        conn.sendall(b'bye')
        conn.close()
        self.assertEqual(proc.stdout.read(), b'bye')
        self.assertEqual(proc.wait(10), 0)

    def test_refused_connection_is_an_error(self):
        port = self.listener.getsockname()[1]
        self.listener.close()
        r = subprocess.run([self.varnel, 'proxy', '--port', str(port), '--nonce', '00'],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('connect', r.stderr.decode())


class LogFormat(unittest.TestCase):
    """The harness's reading of quillet.log, which every end-to-end test relies on."""

    def line(self, message, stamp='2024-02-29 23:59:59.007', pid=42):
        return ('[%s #%d] ' % (stamp, pid)).encode() + message + b'\r\n'

    def test_good_lines(self):
        longest = b'x' * (511 - len(self.line(b'')))
        data = (self.line('relay done \u2014 waiting'.encode()) + self.line(b'') +
                self.line(b'100% sure') + self.line(longest, pid=7))
        lines = harness.parse_log(data)
        self.assertEqual([l.message for l in lines],
                         ['relay done \u2014 waiting', '', '100% sure', longest.decode()])
        self.assertEqual(lines[3].pid, 7)
        self.assertEqual(lines[0].stamp, '2024-02-29 23:59:59.007')
        self.assertEqual(harness.parse_log(b''), [])

    def test_bad_lines(self):
        good = self.line(b'fine')
        cases = [
            ('LF only', good[:-2] + b'\n'),
            ('no line end', good[:-2]),
            ('512 bytes', self.line(b'x' * (512 - len(self.line(b''))))),
            ('month 13', self.line(b'm', stamp='2024-13-01 00:00:00.000')),
            ('two-digit milliseconds', self.line(b'm', stamp='2024-01-01 00:00:00.00')),
            ('no pid', b'[2024-01-01 00:00:00.000] m\r\n'),
            ('bare CR inside', self.line(b'a\rb')),
        ]
        for name, bad in cases:
            with self.subTest(name):
                with self.assertRaises(harness.LogFormatError):
                    harness.parse_log(good + bad)
                self.assertEqual([l.message for l in harness.parse_log(good + bad, strict=False)],
                                 ['fine'])


if __name__ == '__main__':
    harness.main()
