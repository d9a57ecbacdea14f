"""Argument selection and the wiping of the arguments, with the arguments straight on the
command line of quillet_fi."""

import json
import time

import bbkit
from quillet_tests.logs import ADVERT_FAILED, NO_ARG, PARSE_FAILED, START, exit_line

# A chosen, parsable URL gets past stage 1 and, with APPDATA unset, ends at the advert.
CHOSEN = (12, ADVERT_FAILED)
NOT_CHOSEN = (3, NO_ARG)
UNPARSABLE = (4, PARSE_FAILED)


class Selection(bbkit.Case):

    def test_which_argument_is_taken(self):
        rest = 'usr-sel:pw-sel-4@host-sel'
        self.secret('usr-sel', 'pw-sel-4', 'host-sel')
        cases = [
            ('lower case', ['ssh://' + rest], CHOSEN),
            ('capitals', ['SSH://' + rest], CHOSEN),
            ('mixed case', ['sSh://' + rest], CHOSEN),
            ('blank before', [' ssh://' + rest], NOT_CHOSEN),
            ('full-width letters', ['\uff53\uff53\uff48://' + rest], NOT_CHOSEN),
            ('long s', ['\u017fsh://' + rest], NOT_CHOSEN),
            ('Cyrillic dze', ['\u0455sh://' + rest], NOT_CHOSEN),
            ('five characters of the prefix', ['ssh:/' + rest], NOT_CHOSEN),
            ('four characters', ['ssh:'], NOT_CHOSEN),
            ('backslashes', ['ssh:\\\\' + rest], NOT_CHOSEN),
            ('exactly the prefix', ['ssh://'], UNPARSABLE),
            ('other argument first', ['--verbose', 'SSH://' + rest], CHOSEN),
            ('first of two: good, then malformed', ['ssh://' + rest, 'ssh://'], CHOSEN),
            ('first of two: malformed, then good', ['ssh://', 'ssh://' + rest], UNPARSABLE),
        ]
        for name, args, (code, message) in cases:
            with self.subTest(name):
                r = self.run_fi(args, appdata=False, temp=self.fresh_dir(name.replace(' ', '_')))
                self.assertEqual(r.code, code)
                self.assertMessages(r.messages, [START, message, exit_line(code)])
                ops = [bbkit.op_name(o) for o in r.trace]
                self.assertEqual('wsa_startup' in ops, code == 12)

    def test_program_path_is_never_examined(self):
        good = self.url('usr-argv0', 'pw-argv0-9', 'host-argv0')
        cases = [
            ('alone', [], NOT_CHOSEN),
            ('with an unparsable first argument', ['ssh://'], UNPARSABLE),
        ]
        for name, args, (code, message) in cases:
            with self.subTest(name):
                r = self.run_fi(args, appdata=False, argv0=good,
                                temp=self.fresh_dir(name.replace(' ', '_')))
                self.assertEqual(r.code, code)
                self.assertMessages(r.messages, [START, message, exit_line(code)])

    def test_length_bound_in_utf8_bytes(self):
        self.secret('usr-len', 'host-len')
        head = 'ssh://usr-len@host-len/'

        def of_bytes(n, pad):
            url = head
            while len((url + pad).encode()) <= n:
                url += pad
            url += 'x' * (n - len(url.encode()))
            self.assertEqual(len(url.encode()), n)
            return url

        cases = [
            ('2047 ASCII bytes', of_bytes(2047, 'p'), CHOSEN),
            ('2048 ASCII bytes', of_bytes(2048, 'p'), NOT_CHOSEN),
            ('2047 bytes, fewer characters', of_bytes(2047, '\u00e9'), CHOSEN),
            ('2048 bytes, fewer characters', of_bytes(2048, '\u00e9'), NOT_CHOSEN),
        ]
        for name, url, (code, message) in cases:
            with self.subTest(name):
                r = self.run_fi([url], appdata=False, temp=self.fresh_dir(name.replace(' ', '_')))
                self.assertEqual(r.code, code)
                self.assertMessages(r.messages, [START, message, exit_line(code)])


def cmdline(pid):
    with open('/proc/%d/cmdline' % pid, 'rb') as f:
        return f.read()


class Wiping(bbkit.Case):

    def test_arguments_zero_while_running(self):
        password = 'pw-cmdline-R2d'
        url = self.url('usr-cmdline', password, 'host-cmdline')
        # The advert names a socket that does not exist: quillet then sits in its 40 attempts.
        self.sandbox.write('appdata/Varnel/quillet.json',
                           json.dumps({'pipe': self.sandbox.path('nothing-here'), 'token': 'tk'}))
        args = ['--visible-flag', url, 'ssh://second@host-two']
        # Held before the system's vector is even asked for: the arguments are still there.
        proc, files = self.start(args, faults='args_get#1=delay:1500')
        deadline = time.monotonic() + 1.2
        early = b''
        while time.monotonic() < deadline and password.encode() not in early:
            early = cmdline(proc.pid)
            time.sleep(0.02)
        self.assertIn(password.encode(), early, 'the check sees the live arguments')
        self.assertIn(b'--visible-flag', early)

        deadline = time.monotonic() + 10
        while 'pipe_open' not in [bbkit.op_name(o) for o in bbkit.read_trace(files['trace'])]:
            self.assertIsNone(proc.poll(), 'quillet ended before opening the pipe')
            self.assertLess(time.monotonic(), deadline, 'no pipe opening within 10 s')
            time.sleep(0.05)
        late = cmdline(proc.pid)
        self.assertIsNone(proc.poll())
        self.assertEqual(late.strip(b'\0'), b'', 'argument text left: %r' % late)
        bbkit.harness.end_process(proc)

    def test_no_password_left_at_exit(self):
        password = 'pw-scan-V7k'
        self.secret(password, 'usr-scan', 'host-scan')
        url = 'ssh://usr-scan:%s@host-scan' % password
        too_long = url + '/' + 'p' * (2048 - len(url) - 1)
        cases = [
            # (name, arguments, exit code, a scan before the wipes that must see the password,
            #  a scan right after them that must not: the failure's own log line, or the last
            #  release of the failure tail)
            ('not chosen', [' ' + url], 3, 'args_get#1', 'getenv#2'),
            ('too long', [too_long], 3, 'args_get#1', 'getenv#2'),
            ('unparsable', [url + ':0'], 4, 'args_get#1', 'getenv#2'),
            ('parsed, later failure', [url], 12, 'wsa_startup#1', 'wsa_cleanup#1'),
        ]
        for name, args, code, before, after in cases:
            with self.subTest(name):
                def one(pad):
                    r = self.run_fi(args, appdata=False,
                                    faults='scan@%s;scan@%s' % (before, after), scan=[password],
                                    temp=self.fresh_dir('%s-%d' % (name, pad)),
                                    env=bbkit.harness.alignment_env(pad))
                    self.assertEqual(r.code, code)
                    self.assertGreaterEqual(r.scan.hits[before][1], 1, r.scan)
                    self.assertEqual(r.scan.hits[after][1], 0, r.scan.lines(after))
                    self.assertEqual(r.scan.hits['exit'][1], 0, r.scan.lines('exit'))
                self.each_alignment(one, parallel=8, case=name)


if __name__ == '__main__':
    bbkit.main()
