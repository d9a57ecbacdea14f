"""The reopen rule: a pipe older than 3000 ms when the request is ready is opened afresh and
checked again before anything is written."""

import re

import serving
from serving import FIXED_NONCE, NONCE_HEX
from quillet_tests.logs import PIPE_BYE, REPLY_OK, SENT

PASSWORD = 'Reopen-Pw-31x'
SECRETS = [PASSWORD, NONCE_HEX]
REOPENED = re.compile(r'pipe reopened after slow upstream \(age (\d+)ms, tries=(\d+)\)')


class Reopen(serving.ServingCase):

    def test_pipe_age_decides(self):
        cases = [
            # (delay of the first connect in ms, reopened?)
            (0, False),
            (2500, False),
            (3200, True),
        ]
        for delay, reopened in cases:
            with self.subTest(delay=delay):
                faults = ['connect_start#1=delay:%d' % delay] if delay else []
                run = self.start(faults=faults, fi=True)
                run.served()
                c = run.client(extra=b'over the reopened pipe')
                self.assertEqual(run.up.wait_conns(1)[0].wait_bytes(22),
                                 b'over the reopened pipe')
                c.close()
                run.wait_log('relay done — waiting for reconnect')
                # The pipe watch reads the pipe in use: bye on it ends the run.
                run.v.send('bye')
                messages = run.finish(0, last=PIPE_BYE)
                events = [n for n in run.v.names() if n in ('pipe-connect', 'pipe-drop',
                                                            'request-raw')]
                lines = [m for m in messages if REOPENED.fullmatch(m)]
                if not reopened:
                    self.assertEqual(lines, [])
                    self.assertEqual(events, ['pipe-connect', 'request-raw'])
                    continue
                self.assertEqual(len(lines), 1)
                age, tries = map(int, REOPENED.fullmatch(lines[0]).groups())
                self.assertGreaterEqual(age, 3200)
                self.assertLess(age, 4500)
                self.assertEqual(tries, 1)
                self.assertInOrder(messages, [re.compile(r'upstream connected .*'),
                                              REOPENED, SENT, REPLY_OK])
                # The first connection saw nothing and was dropped; the request came on the
                # second one.
                self.assertEqual(events, ['pipe-connect', 'pipe-drop', 'pipe-connect',
                                          'request-raw'])

    def test_reopen_failures_leave_no_secret(self):
        slow = 'connect_start#1=delay:3200'
        cases = [
            # (what fails, rules, the scan before it, exit code, last message)
            ('the reopening: 40 attempts', ['pipe_open#%d=err:2' % n for n in range(2, 42)],
             'scan@pipe_open#2', 13, 'pipe reopen failed (tries=40 err=2)'),
            ('the check of the reopened pipe', ['pipe_server_pid#2=fail'],
             'scan@pipe_server_pid#2', 14, 'pipe peer is not Varnel — abort (no secret sent)'),
        ]
        for name, rules, before, code, last in cases:
            def one(pad):
                run = self.start(faults=[FIXED_NONCE, slow, before] + rules, scan=SECRETS,
                                 password=PASSWORD, env=serving.harness.alignment_env(pad))
                run.finish(code, last=last, timeout=60)
                self.assertEqual(run.v.seen('request-raw'), [], 'no request was written')
                label = before[len('scan@'):]
                scans = run.scans()
                for needle in (1, 2):
                    self.assertGreaterEqual(scans.get((label, needle), 0), 1,
                                            'secret %d is there before: %r' % (needle, scans))
                    self.assertEqual(scans.get(('exit', needle)), 0,
                                     'secret %d is gone at the end: %r\n%s'
                                     % (needle, scans, run.hit_lines('exit')))
            # Mostly waiting (3.2 s of upstream, 40 pipe attempts 250 ms apart): side by side.
            self.each_alignment(one, parallel=16, case=name)


if __name__ == '__main__':
    serving.main()
