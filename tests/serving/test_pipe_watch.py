"""The pipe watch: the host's "bye" or its closing of the pipe ends the program, in any phase."""

import time

import serving

BYE = 'control pipe bye — exit'
CLOSED = 'control pipe closed — exit'


class PipeWatch(serving.ServingCase):

    def served_run(self):
        run = self.start()
        run.served()
        time.sleep(0.3)  # the pipe watch is reading by now: each write is a read of its own
        return run

    def relaying(self, run):
        """The first client, relayed to the first upstream connection (bytes both ways)."""
        c = run.client(extra=b'ping')
        conn = run.up.wait_conns(1)[0]
        self.assertEqual(conn.wait_bytes(4), b'ping')
        conn.send(b'pong')
        self.assertEqual(c.recv_exact(4), b'pong')
        return c, conn

    def test_bye(self):
        cases = [
            # (what the host writes, as a Varnel command)
            ('bye', 'bye'),
            ('bye and a line feed', 'write:bye\\n'),
            ('bye as the start of a longer write', 'write:bye-bye, and more'),
            ('64 other bytes, then bye, in one write', 'write:' + 'x' * 64 + 'bye'),
        ]
        for name, command in cases:
            with self.subTest(name):
                run = self.served_run()
                run.v.send(command)
                run.finish(0, last=BYE)

    def test_writes_that_are_not_bye_are_dropped(self):
        run = self.served_run()
        for command in ['write:BYE', 'write: bye', 'write:xbye', 'write:Bye\\n', 'write:by',
                        'write:e', 'write:' + 'y' * 63 + 'bye']:
            with self.subTest(command):
                run.v.send(command)
                self.assertTrue(run.running(settle=0.4), 'still running after %r' % command)
        # It still serves: a client is admitted and relayed after all that.
        c, conn = self.relaying(run)
        c.close()
        run.wait_log('relay done — waiting for reconnect')
        run.v.send('bye')
        messages = run.finish(0, last=BYE)
        self.assertEqual([m for m in messages if m.startswith('control pipe')], [BYE])

    def test_bye_in_the_reply_write_is_not_seen(self):
        # Read together with the reply line, it belongs to the reply: the watch never sees it.
        run = self.start(reply='text:{"ok":true}\\nbye')
        run.served()
        self.assertTrue(run.running(settle=0.6))
        run.v.send('bye')
        messages = run.finish(0, last=BYE)
        self.assertEqual(messages.count(BYE), 1)

    def test_close_ends_a_running_relay(self):
        run = self.served_run()
        c, conn = self.relaying(run)
        run.v.send('close')
        run.finish(0, last=CLOSED)
        data, how = c.wait_end(timeout=5)
        self.assertIn(how, ('eof', 'reset'), 'the client loses its connection')
        self.assertTrue(conn.wait_end(5), 'the upstream loses its connection')
        self.assertNotIn('relay done — waiting for reconnect', run.messages())

    def test_exit_line_stays_last_when_a_relay_ends_during_the_bye(self):
        # The bye's quit is held between its line and the end of the process (the terminate
        # waits 8 s); the relay ends inside that moment and the main thread runs on to its next
        # wait for a connection. Its "relay done" line comes after the quit began: it must not
        # reach the log.
        run = self.start(faults=['terminate_process#1=delay:8000'], trace=True)
        run.served()
        time.sleep(0.3)
        c, conn = self.relaying(run)
        run.v.send('bye')
        self.wait_trace(run, lambda calls: 'terminate_process' in calls, 'the quit of the bye')
        c.close()

        def accepting_again(calls):
            after = calls[calls.index('terminate_process'):]
            return 'thread_close' in after and 'wait_readable' in after[after.index('thread_close'):]
        self.wait_trace(run, accepting_again, 'the next wait for a connection after the relay')
        messages = run.finish(0, last=BYE)
        self.assertNotIn('relay done — waiting for reconnect', messages)

    def wait_trace(self, run, ready, what, timeout=6.0):
        deadline = time.monotonic() + timeout
        while not ready(run.trace()):
            if time.monotonic() > deadline:
                self.fail('no %s in the trace within %.0f s:\n%s'
                          % (what, timeout, '\n'.join(run.trace()[-40:])))
            time.sleep(0.02)

    def test_close_while_waiting_for_a_client(self):
        run = self.served_run()
        run.v.send('close')
        run.finish(0, last=CLOSED)


if __name__ == '__main__':
    serving.main()
