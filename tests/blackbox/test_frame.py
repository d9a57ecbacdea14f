"""The frame from the outside: the early exits, the log line format, the TEMP rules, a failing
WSAStartup, and the stall watch's start and reports."""

import datetime
import os
import re

import bbkit
from quillet_tests.logs import (ADVERT_FAILED, NO_ARG, PARSE_FAILED, SENT, START, WSA_FAILED,
                                exit_line)

# "[%04d-%02d-%02d %02d:%02d:%02d.%03d #%lu] %s\r\n", field by field.
LINE = re.compile(rb'\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) #(\d+)\] '
                  rb'([^\r\n]*)\r\n')


class EarlyExits(bbkit.Case):
    """The three ends before Winsock, plus one past it; natively and under wine."""

    def test_exit_codes_and_lines(self):
        cases = [
            ('no argument', [], None, 3, NO_ARG),
            ('malformed URL', [self.url('usr-early', host='host-early', tail=':99999')], None,
             4, PARSE_FAILED),
            ('good URL, APPDATA unset', [self.url('usr-early', 'pw-early-1', 'host-early')],
             False, 12, ADVERT_FAILED),
        ]
        for name, args, appdata, code, message in cases:
            with self.subTest(name):
                got, messages = self.run_any(args, appdata=appdata)
                self.assertEqual(got, code)
                self.assertMessages(messages, [START, message, exit_line(code)])
                os.remove(os.path.join(self.sandbox.temp, 'quillet.log'))

    def test_line_format_exactly(self):
        before = datetime.datetime.now()
        if self.windows:
            r = self.run_quillet([])
            code, pid = r.code, None
        else:
            r = self.run_fi([], program='quillet')
            code, pid = r.code, r.pid
        after = datetime.datetime.now()
        self.assertEqual(code, 3)
        with open(os.path.join(self.sandbox.temp, 'quillet.log'), 'rb') as f:
            data = f.read()
        lines = LINE.findall(data)
        self.assertEqual(b''.join(b'[%s-%s-%s %s:%s:%s.%s #%s] %s\r\n' % l for l in lines), data,
                         'the log holds bytes outside well-formed lines: %r' % data)
        self.assertEqual(len(lines), 3)
        self.assertEqual([l[8] for l in lines[:2]], [START.encode(), b'no ssh:// arg'])
        self.assertRegex(lines[2][8].decode(), r'^exit code=3 \(\+\d+ms\)$')
        pids = {l[7] for l in lines}
        self.assertEqual(len(pids), 1, 'one process, one id')
        if pid is not None:
            self.assertEqual(pids, {str(pid).encode()})
        for l in lines:
            stamp = datetime.datetime(*(int(x) for x in l[:6]), int(l[6]) * 1000)
            # Local time, to the millisecond, within the run (a second of slack for rounding).
            self.assertLessEqual(before - datetime.timedelta(seconds=1), stamp)
            self.assertLessEqual(stamp, after + datetime.timedelta(seconds=1))


class TempRules(bbkit.Case):
    """TEMP decides where the log goes; a value it cannot use means no log and no other change."""

    def temp_of_length(self, n):
        base = self.sandbox.path('t')
        path = base + '/' + 'd' * (n - len(base) - 1)
        self.assertEqual(len(path), n)
        os.makedirs(path)
        return path

    def test_temp_values(self):
        url = self.url('usr-temp', 'pw-temp-7', 'host-temp')
        cases = [
            ('242 characters', self.temp_of_length(242), True),
            ('243 characters', self.temp_of_length(243), False),
            ('unset', False, False),
            ('empty', '', False),
        ]
        for name, temp, logged in cases:
            with self.subTest(name):
                work = self.fresh_dir('cwd-' + name.replace(' ', '-'))
                env = {'TEMP': ''} if temp == '' else None
                proc, files = self.start([url], program='quillet', appdata=False,
                                         temp=None if temp == '' else temp, env=env, cwd=work)
                files['temp'] = None
                r = self.collect(proc, files)
                self.assertEqual(r.code, 12)
                logs = [os.path.join(d, f) for d, _, fs in os.walk(self.sandbox.root)
                        for f in fs if f == 'quillet.log']
                if logged:
                    self.assertEqual(logs, [os.path.join(temp, 'quillet.log')])
                    messages = [l.message for l in bbkit.harness.read_log(temp)]
                    self.assertMessages(messages, [START, ADVERT_FAILED, exit_line(12)])
                    os.remove(logs[0])
                else:
                    self.assertEqual(logs, [])


class WsaStartupFails(bbkit.Case):

    def test_exit_5_no_cleanup_password_gone(self):
        password = 'pw-wsa-Q81z'
        url = self.url('usr-wsa', password, 'host-wsa')

        def one(pad):
            temp = self.fresh_dir('temp-%d' % pad)
            r = self.run_fi([url], faults='wsa_startup#1=fail;scan@wsa_startup#1;scan@getenv#2',
                            scan=[password], temp=temp, env=bbkit.harness.alignment_env(pad))
            self.assertEqual(r.code, 5)
            self.assertMessages(r.messages, [START, WSA_FAILED, exit_line(5)])
            ops = [bbkit.op_name(o) for o in r.trace]
            self.assertIn('wsa_startup fail', r.trace)
            self.assertNotIn('wsa_cleanup', ops)
            self.assertNotIn('closesocket', ops)
            # The scan before the call proves the scanner sees the password where it lies...
            self.assertGreaterEqual(r.scan.hits['wsa_startup#1'][1], 1, r.scan)
            # ...which is gone before the failure is logged, and at the end no copy is left.
            self.assertEqual(r.scan.hits['getenv#2'][1], 0, r.scan.lines('getenv#2'))
            self.assertEqual(r.scan.hits['exit'][1], 0, r.scan.lines('exit'))
        self.each_alignment(one, parallel=8)


class StallWatchStart(bbkit.Case):
    """The watch cannot start, or starts without its readiness event: the run goes on."""

    def test_start_failures(self):
        cases = [
            ('thread', 'thread_create#1=fail', 'stall watch thread failed', 'none'),
            ('event', 'event_create#1=fail', 'stall watch not ready within 1s', 'late'),
        ]
        for name, plan, line, status in cases:
            with self.subTest(name):
                up = self.upstream()
                v = self.serve([self.url('usr-watch', 'pw-watch-3', '127.0.0.1', up.port)],
                               program='quillet_fi', faults=plan, reply='close',
                               temp=self.fresh_dir('temp-' + name))
                r = self.finish(v)
                self.assertEqual(r.code, 19)
                self.assertInOrder(r.messages, [
                    START, line,
                    re.compile(r'pre-upstream \+\d+ms \(pipe tries=1, watch=%s\)' % status),
                    re.compile(r'upstream connected \(attempt 1, \+\d+ms\)'),
                    SENT, exit_line(19)])
                self.assertEqual(self.count(r.messages, line), 1)
                self.assertEqual(bbkit.settled(lambda: up.accepted, 1), 1)
                if name == 'event':
                    # Logged at once: a wait for the missing event would take 1000 ms.
                    start = next(l for l in r.log if l.message == START)
                    late = next(l for l in r.log if l.message == line)
                    self.assertLess(bbkit.stamp_ms(late) - bbkit.stamp_ms(start), 500)


class StallReports(bbkit.Case):
    """A stage held past 5 s is reported once; a shorter one never."""

    def held_resolve(self, ms):
        up = self.upstream()
        v = self.serve([self.url('usr-stall', 'pw-stall-5', '127.0.0.1', up.port)],
                       program='quillet_fi', faults='getaddrinfo#1=delay:%d' % ms, reply='close')
        r = self.finish(v)
        self.assertEqual(r.code, 19)
        self.assertEqual(bbkit.settled(lambda: up.accepted, 1), 1)
        return r

    def test_held_past_5s(self):
        r = self.held_resolve(6000)
        stalls = [m for m in r.messages if m.startswith('stalled')]
        self.assertEqual(len(stalls), 1, stalls)
        m = re.fullmatch(r'stalled in resolve for 5s \(\+(\d+)ms since start\)', stalls[0])
        self.assertIsNotNone(m, stalls[0])
        self.assertGreaterEqual(int(m.group(1)), 5000)
        self.assertInOrder(r.messages, [stalls[0], re.compile(r'pre-upstream .*'),
                                        bbkit.CONNECTING])

    def test_exit_line_stays_last_when_a_stall_report_is_under_way(self):
        # The stall report of a held resolve starts writing (its log_open held 3 s) just before
        # the resolve fails; main's exit line must wait for it, and the end of the process is
        # held 3 s so that a line written after the exit line would show.
        up = self.upstream()
        url = self.url('usr-stall', 'pw-stall-6', '127.0.0.1', up.port)
        # The failure's own line takes the place the report takes below: its log_open number.
        v = self.serve([url], program='quillet_fi', faults='getaddrinfo#1=err:11001')
        plain = self.finish(v).messages
        report_open = plain.index('getaddrinfo failed') + 1
        v = self.serve([url], program='quillet_fi',
                       faults='getaddrinfo#1=delay:7000;getaddrinfo#1=err:11001;'
                              'log_open#%d=delay:3000;terminate_process#1=delay:3000'
                              % report_open)
        r = self.finish(v)
        self.assertEqual(r.code, 9)
        mine = r.messages[len(r.messages) - 1 - r.messages[::-1].index(START):]  # this run's
        self.assertEqual(len([m for m in mine if m.startswith('stalled in resolve for 5s')]), 1,
                         mine)
        self.assertTrue(exit_line(9).fullmatch(mine[-1]), 'the exit line is the last: %r' % mine)

    def test_short_stage_silent(self):
        r = self.held_resolve(4500)
        self.assertEqual([m for m in r.messages if m.startswith('stalled')], [])

if __name__ == '__main__':
    bbkit.main()
