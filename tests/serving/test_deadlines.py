"""The two deadlines of the accept loop, and reconnections with a fresh upstream each time.

The 30 s deadline is waited for once for real; the 30-minute one and the cases "after the
deadline" move the fault-injected clock of quillet_fi forward instead."""

import re
import time

import serving

DONE = 'relay done — waiting for reconnect'
NO_CLIENT = 'no local connection within 30s — abort'
IDLE = 'idle timeout — exit'
BYE = 'control pipe bye — exit'


def gap_ms(run, first, second):
    """Milliseconds between the log lines of two messages (their first occurrences)."""
    lines = run.log()
    a = next(l for l in lines if l.message == first)
    b = next(l for l in lines if l.message == second)
    return serving.stamp_ms(b) - serving.stamp_ms(a)


class FirstDeadline(serving.ServingCase):

    def test_no_client_within_30_seconds(self):
        run = self.start()
        served = run.served()
        start = time.monotonic()
        # Clients that fail the proof do not move the deadline.
        for at in (5, 15, 25):
            time.sleep(max(0.0, start + at - time.monotonic()))
            c = run.client(proof=b'\0' * 32)
            c.wait_end(5)
            c.close()
        run.finish(20, last=NO_CLIENT, timeout=45)
        lines = run.log()
        self.assertEqual(sum(1 for l in lines if l.message == 'local peer rejected (mismatch)'),
                         3)
        waited = serving.stamp_ms(lines[-1]) - serving.stamp_ms(served)
        self.assertGreaterEqual(waited, 30000)
        self.assertLess(waited, 31000, 'reported within about 500 ms of the deadline')


class Deadlines(serving.ServingCase):

    def relay_once(self, run, index=0):
        c = run.client(extra=b'm%d' % index)
        self.assertEqual(run.up.wait_conns(index + 1)[index].wait_bytes(2), b'm%d' % index)
        c.close()
        return run.wait_log(DONE, count=index + 1)

    def test_idle_timeout_30_minutes_after_a_relay(self):
        # A first run finds the place of the "relay done" line among the log writes, and shows
        # that nothing ends the run soon after it when the clock runs normally.
        probe = self.start(fi=True)
        probe.served()
        self.relay_once(probe)
        self.assertTrue(probe.running(settle=1.5))
        line_number = probe.messages().index(DONE) + 1
        probe.v.send('bye')
        probe.finish(0, last=BYE)

        run = self.start(faults=['clock+1800001@log_open#%d' % line_number])
        run.served()
        self.relay_once(run)
        messages = run.finish(0, last=IDLE, timeout=10)
        self.assertEqual(messages[line_number - 1], DONE, 'the clock jumped at that line')
        self.assertLess(gap_ms(run, DONE, IDLE), 1200, 'the watchdog saw it at its next look')
        self.assertNotIn(NO_CLIENT, messages)

    def test_rejected_client_after_the_deadline_ends_at_once(self):
        # The clock passes the first deadline while the client's proof is read. The watchdog
        # looks only every 4.5 s here (each sleep 4 s longer), so an end within moments of the
        # rejection comes from the accept loop's own check.
        cases = [
            # (what the client sends, the reason)
            ('10 bytes of the proof', lambda proof: proof[:10], 'timeout'),
            ('a wrong proof', lambda proof: bytes(b ^ 0xFF for b in proof), 'mismatch'),
        ]
        for name, sent, reason in cases:
            with self.subTest(name):
                run = self.start(faults=['clock+30001@recv#1', 'sleep#*=delay:4000'])
                run.served()
                c = run.client(proof=sent(run.proof))
                run.finish(20, last=NO_CLIENT, timeout=15)
                c.close()
                rejected = 'local peer rejected (%s)' % reason
                messages = run.messages()
                self.assertEqual(messages[-2:], [rejected, NO_CLIENT])
                self.assertLess(gap_ms(run, rejected, NO_CLIENT), 100)

    def test_relay_running_across_the_deadlines_is_not_cut(self):
        # The relay's first two receives (one per pump where each direction has its own thread)
        # move the clock a minute on each: the first deadline passes in the middle of the relay.
        receive = 'recv_stoppable' if serving.windows() else 'recv_now'
        run = self.start(faults=['clock+60000@%s#1' % receive, 'clock+60000@%s#2' % receive],
                         trace=True)
        run.served()
        c = run.client(extra=b'ping')
        conn = run.up.wait_conns(1)[0]
        self.assertEqual(conn.wait_bytes(4), b'ping')
        conn.send(b'pong')
        self.assertEqual(c.recv_exact(4), b'pong')
        self.assertGreaterEqual(run.trace().count(receive), 2, 'both clock moves were made')
        self.assertTrue(run.running(settle=1.6), 'the watchdog leaves a relay alone')
        c.send(b'more')
        self.assertEqual(conn.wait_bytes(8), b'pingmore')
        conn.send(b'back')
        self.assertEqual(c.recv_exact(4), b'back')
        c.close()
        run.wait_log(DONE)
        self.assertTrue(run.running(settle=1.2), 'a completed relay starts the 30 minutes')
        run.v.send('bye')
        messages = run.finish(0, last=BYE)
        self.assertNotIn(NO_CLIENT, messages)
        self.assertNotIn(IDLE, messages)

    def test_three_reconnections_each_on_a_fresh_upstream(self):
        run = self.start()
        run.served()
        for n in range(4):
            with self.subTest(relay=n):
                self.relay_once(run, n)
        self.assertEqual(len(run.up.conns), 4)
        for conn in run.up.conns:
            self.assertTrue(conn.wait_end(5), 'every upstream served one relay and was closed')
        run.v.send('bye')
        messages = run.finish(0, last=BYE)
        self.assertEqual(messages.count('local client accepted — relaying'), 1)
        self.assertEqual(messages.count('re-dial connected'), 3)
        self.assertEqual(messages.count('reconnect accepted — relaying'), 3)
        self.assertEqual(messages.count(DONE), 4)
        first = messages.index(DONE)
        self.assertEqual(messages[first + 1:first + 4],
                         ['re-dial connected', 'reconnect accepted — relaying', DONE])

    def test_failed_redials_close_the_client_and_the_loop_goes_on(self):
        run = self.start(faults=['getaddrinfo#2=fail', 'tcp_socket#3=fail'])
        run.served()
        self.relay_once(run)
        cases = [
            # (what fails, the message)
            ('resolution', 're-dial failed (getaddrinfo)'),
            ('socket', 're-dial failed (socket)'),
            ('refused connect', 're-dial failed WSAErr=10061'),
        ]
        for name, message in cases:
            with self.subTest(name):
                if name == 'refused connect':
                    run.up.close_listener()
                c = run.client(extra=b'lost')
                data, how = c.wait_end(5)
                c.close()
                self.assertEqual(data, b'')
                self.assertIn(how, ('eof', 'reset'))
                run.wait_log(message)
                if name == 'refused connect':
                    run.up.open()
        c = run.client(extra=b'again')
        self.assertEqual(run.up.wait_conns(2)[1].wait_bytes(5), b'again')
        c.close()
        run.wait_log(DONE, count=2)
        run.v.send('bye')
        messages = run.finish(0, last=BYE)
        self.assertEqual(len(run.up.conns), 2, 'failed re-dials leave no connection')
        self.assertInOrder(messages, [DONE, 're-dial failed (getaddrinfo)',
                                      're-dial failed (socket)', 're-dial failed WSAErr=10061',
                                      're-dial connected', 'reconnect accepted — relaying',
                                      DONE])
        self.assertFalse([m for m in messages if re.match(r'local peer rejected', m)])


if __name__ == '__main__':
    serving.main()
