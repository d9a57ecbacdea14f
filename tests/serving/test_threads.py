"""Failures at the start of serving: the guard threads, the pump threads and the relay's events,
accept and the nonce.

Thread starts are counted across the process: 1 the stall watch, 2 the pipe watch, 3 the
watchdog, then the first relay's threads: 4 its own thread where both directions share one, 4
and 5 its two pumps where each direction has its own (Windows)."""

import serving


def relay_threads():
    return (4, 5) if serving.windows() else (4,)

NO_CLIENT = 'no local connection within 30s — abort'
BYE = 'control pipe bye — exit'
ACCEPTED = 'local client accepted — relaying'
PASSWORD = 'Nonce-Fail-Pw7'


class Threads(serving.ServingCase):

    def test_guard_thread_failures(self):
        cases = [
            # (thread start that fails, message)
            (2, 'pipe watch thread failed'),
            (3, 'watchdog thread failed'),
        ]
        for number, message in cases:
            with self.subTest(message):
                run = self.start(faults=['thread_create#%d=fail' % number])
                messages = run.finish(21, last=message)
                self.assertEqual(messages[-2:], ['reply: ok', message])

    def relay_fails_then_redials(self, fault, message):
        """A relay that cannot start closes both sockets; the next client gets a fresh upstream
        and the first client's wording. Returns the log's messages."""
        run = self.start(faults=[fault])
        run.served()
        c = run.client(extra=b'first')
        run.wait_log(message)
        data, how = c.wait_end(5)
        c.close()
        self.assertEqual(data, b'', 'nothing reached the client')
        self.assertIn(how, ('eof', 'reset'), 'the client connection is closed')
        self.assertTrue(run.up.wait_conns(1)[0].wait_end(5), 'the upstream connection is closed')
        c = run.client(extra=b'second')
        self.assertEqual(run.up.wait_conns(2)[1].wait_bytes(6), b'second')
        c.close()
        run.wait_log('relay done — waiting for reconnect')
        run.v.send('bye')
        messages = run.finish(0, last=BYE)
        self.assertInOrder(messages, [ACCEPTED, message, 're-dial connected', ACCEPTED,
                                      'relay done — waiting for reconnect'])
        return messages

    def test_relay_thread_failures_close_both_and_need_a_redial(self):
        for number in relay_threads():
            with self.subTest(thread=number - 3):
                messages = self.relay_fails_then_redials('thread_create#%d=fail' % number,
                                                         'relay thread failed')
                self.assertEqual(messages.count('relay done — waiting for reconnect'), 1)
                self.assertNotIn('reconnect accepted — relaying', messages)

    def test_relay_event_failures_close_both_and_need_a_redial(self):
        # Event creations: 1 the stall watch's, then per relay its stop and its done events,
        # and where each direction has a thread of its own two more per pump.
        for number in (2, 3, 4, 7) if serving.windows() else (2, 3):
            with self.subTest(event=number):
                self.relay_fails_then_redials('event_create#%d=fail' % number,
                                              'relay alloc failed')

    def test_relay_thread_failure_keeps_the_first_deadline(self):
        # The clock passes the first deadline as the thread start fails: the watchdog ends the
        # run with the first deadline's code, since the failed relay renewed nothing.
        for number in relay_threads():
            with self.subTest(thread=number - 3):
                run = self.start(faults=['thread_create#%d=fail' % number,
                                         'clock+31000@thread_create#%d' % number])
                run.served()
                c = run.client(extra=b'x')
                messages = run.finish(20, last=NO_CLIENT, timeout=10)
                c.close()
                self.assertEqual(messages[-2:], ['relay thread failed', NO_CLIENT])

    def test_a_relay_whose_wait_fails_ends_alone(self):
        # The one-thread relay's wait fails: that relay ends with both its peers reset, and the
        # loop goes on to relay the next client on a fresh upstream.
        if serving.windows():
            self.skipTest('each direction has a thread of its own there')
        run = self.start(faults=['relay_wait#1=fail'], trace=True)
        run.served()
        c = run.client(extra=b'first')
        first = run.up.wait_conns(1)[0]
        data, how = c.wait_end(5)
        c.close()
        self.assertIn(how, ('eof', 'reset'), 'the client connection is closed')
        self.assertTrue(first.wait_end(5), 'the upstream connection is closed')
        self.assertIn('relay_wait fail', run.trace())
        run.wait_log('relay done — waiting for reconnect')
        c = run.client(extra=b'second')
        second = run.up.wait_conns(2)[1]
        self.assertEqual(second.wait_bytes(6), b'second')
        second.send(b'back')
        self.assertEqual(c.recv_exact(4), b'back')
        c.close()
        run.wait_log('relay done — waiting for reconnect', count=2)
        run.v.send('bye')
        run.finish(0, last=BYE)

    def test_accept_errors(self):
        # accept is called once the listener has a connection waiting; a connection whose
        # accept failed stays queued for the next one. A failing wait for the listener is an
        # accept failure too.
        cases = [
            # (rules, the message, exit code or None when the loop goes on)
            (['accept#1=err:10022'], 'accept failed WSAErr=10022', 15),
            (['wait_readable#2=err:10038'], 'accept failed WSAErr=10038', 15),
            (['accept#1=err:10054'], 'accept transient error WSAErr=10054', None),
            (['accept#1=err:10004'], 'accept transient error WSAErr=10004', None),
            # Past the deadline, with the watchdog looking only every 4.5 s: the loop's own
            # check ends the run.
            (['accept#1=err:10054', 'clock+30001@accept#1', 'sleep#*=delay:4000'],
             'accept transient error WSAErr=10054', 20),
        ]
        for faults, message, code in cases:
            with self.subTest(faults=faults):
                run = self.start(faults=faults)
                run.served()
                c = run.client(extra=b'after')
                if code == 15:
                    run.finish(15, last=message)
                    c.close()
                    continue
                if code == 20:
                    messages = run.finish(20, last=NO_CLIENT)
                    c.close()
                    self.assertEqual(messages[-2:], [message, NO_CLIENT])
                    self.assertLess(serving.stamp_ms(run.log()[-1]) -
                                    serving.stamp_ms(run.log()[-2]), 100)
                    continue
                run.wait_log(message)
                self.assertEqual(run.up.wait_conns(1)[0].wait_bytes(5), b'after')
                c.close()
                run.wait_log('relay done — waiting for reconnect')
                run.v.send('bye')
                messages = run.finish(0, last=BYE)
                self.assertInOrder(messages, ['reply: ok', message, ACCEPTED])

    def test_nonce_failure(self):
        def one(pad):
            run = self.start(faults=['random#1=fail', 'scan@random#1'], scan=[PASSWORD],
                             password=PASSWORD, env=serving.harness.alignment_env(pad))
            messages = run.finish(23, last='nonce generation failed')
            self.assertEqual(run.v.seen('request-raw'), [], 'no request was sent')
            self.assertNotIn('control request sent', messages)
            scans = run.scans()
            self.assertGreaterEqual(scans.get(('random#1', 1), 0), 1,
                                    'the password is there before')
            self.assertEqual(scans.get(('exit', 1)), 0,
                             'and gone at the end: %r\n%s' % (scans, run.hit_lines('exit')))
        self.each_alignment(one, parallel=8)


if __name__ == '__main__':
    serving.main()
