"""The password and the nonce text leave memory with the request write: a failed write, a
refused reply and a served run all end without a copy (memory scans of quillet_fi)."""

import re

import serving
from serving import FIXED_NONCE, NONCE_HEX
from quillet_tests.logs import PIPE_BYE, SENT

PASSWORD = 'Qv7-secret-Pw9x'
SECRETS = [PASSWORD, NONCE_HEX]  # needles 1 and 2


class Secrets(serving.ServingCase):

    def request_write(self):
        """The call number of the request write, from a traced run of the same set-up."""
        probe = self.start(faults=[FIXED_NONCE], trace=True, password=PASSWORD, reply='close')
        probe.finish(19)
        return probe.request_write_call()

    def assertScans(self, run, found, clean):
        scans = run.scans()
        for label in found:
            for needle in (1, 2):
                self.assertGreaterEqual(scans.get((label, needle), 0), 1,
                                        'the scan at %s sees secret %d: %r'
                                        % (label, needle, scans))
        for label in clean:
            for needle in (1, 2):
                self.assertEqual(scans.get((label, needle)), 0,
                                 'no copy of secret %d at %s: %r\n%s'
                                 % (needle, label, scans, run.hit_lines(label)))

    def test_served_run_holds_no_secret_after_the_write(self):
        n = self.request_write()

        def one(pad):
            run = self.start(faults=[FIXED_NONCE, 'scan@write#%d' % n,
                                     'scan@wait_readable#1', 'scan@wait_readable#3'],
                             scan=SECRETS, password=PASSWORD,
                             env=serving.harness.alignment_env(pad))
            run.served()
            c = run.client(extra=b'data')
            self.assertEqual(run.up.wait_conns(1)[0].wait_bytes(4), b'data')
            c.close()
            run.wait_log('relay done — waiting for reconnect')
            # The loop's waits: for the client, for its proof, and the one after the relay.
            run.wait_scan('wait_readable#3', len(SECRETS))
            run.v.send('bye')
            run.finish(0, last=PIPE_BYE)
            self.assertScans(run, found=['write#%d' % n],
                             clean=['wait_readable#1', 'wait_readable#3', 'exit'])
        self.each_alignment(one, parallel=4)

    def test_failures_after_the_write_hold_no_secret(self):
        n = self.request_write()
        cases = [
            # (what fails, extra rules, reply, exit code, last message)
            ('the write, with error 232', ['write#%d=err:232' % n], None, 18,
             re.compile(r'control write failed \(err=232, pipe age \d+ms\)')),
            ('the write, as a broken pipe', ['write#%d=fail' % n], None, 18,
             re.compile(r'control write failed \(err=109, pipe age \d+ms\)')),
            ('the reply refuses', [], 'text:{"error":"denied"}\\n', 19,
             'control request rejected or unanswered — abort'),
        ]
        for name, rules, reply, code, last in cases:
            def one(pad):
                run = self.start(faults=[FIXED_NONCE, 'scan@write#%d' % n] + rules,
                                 scan=SECRETS, password=PASSWORD, reply=reply,
                                 env=serving.harness.alignment_env(pad))
                messages = run.finish(code, last=last)
                self.assertScans(run, found=['write#%d' % n], clean=['exit'])
                if code == 18:
                    self.assertEqual(run.v.seen('request-raw'), [], 'nothing reached the host')
                    self.assertNotIn(SENT, messages)
                    self.assertEqual([m for m in messages if m.startswith('pipe reopened')], [])
                    # The age is that of this run's one pipe: at most the time from the start
                    # to the failure (the scan before the write may take it past 3000 ms).
                    log = run.log()
                    age = int(re.search(r'pipe age (\d+)ms', log[-2].message).group(1))
                    self.assertLessEqual(age, serving.stamp_ms(log[-2]) -
                                         serving.stamp_ms(log[0]) + 1,
                                         'the age of the pipe opened in this run')
            # The set-up must stay below the 3 s after which the pipe would be reopened (and
            # the request would no longer be the write the plan fails): two at a time in the
            # sanitizer builds, whose runs are slow.
            self.each_alignment(one, parallel=2 if serving.harness.sanitizer else 4, case=name)


if __name__ == '__main__':
    serving.main()
