"""The relay through a real quillet: bulk data both ways at once, the end of either side, the
order of the first bytes, and a reader that holds the sender back."""

import hashlib
import os
import signal
import socket
import threading
import time

import serving
from quillet_tests.logs import PIPE_BYE, PIPE_CLOSED
from quillet_tests import upstream

BULK = 64 << 20
DONE = 'relay done — waiting for reconnect'


class Relay(serving.ServingCase):

    def test_64_mib_each_way_at_the_same_time(self):
        to_client = os.urandom(BULK)
        to_server = os.urandom(BULK)
        server_got = {}
        finished = threading.Event()

        def handler(conn):
            try:
                server_got['result'] = upstream.stream_both_ways(conn.sock, to_client, BULK)
            except OSError as e:
                server_got['error'] = e
            finished.set()
            conn.record_until_end()

        run = self.start(handler=handler)
        run.served()
        c = run.client()
        started = time.monotonic()
        client_got = upstream.stream_both_ways(c.sock, to_server, BULK)
        self.assertTrue(finished.wait(120), 'the server side did not finish')
        seconds = time.monotonic() - started
        self.assertNotIn('error', server_got)
        self.assertEqual(client_got, (hashlib.sha256(to_client).hexdigest(), BULK))
        self.assertEqual(server_got['result'], (hashlib.sha256(to_server).hexdigest(), BULK))
        c.close()
        conn = run.up.wait_conns(1)[0]
        self.assertTrue(conn.wait_end(10), 'the client closing ends the upstream side')
        run.wait_log(DONE)
        run.v.send('close')
        run.finish(0, last=PIPE_CLOSED)
        print('\n  %d MiB each way in %.2f s' % (BULK >> 20, seconds))

    def test_either_side_ending_ends_both(self):
        run = self.start()
        run.served()
        cases = [
            # (who ends, how)
            ('client', 'close'),
            ('server', 'close'),
            ('client', 'half-close'),
            ('server', 'half-close'),
        ]
        for i, (who, how) in enumerate(cases):
            with self.subTest(who=who, how=how):
                c = run.client(extra=b'hi%d' % i)
                conn = run.up.wait_conns(i + 1)[i]
                self.assertEqual(conn.wait_bytes(3), b'hi%d' % i, 'a fresh upstream each time')
                conn.send(b'ok')
                self.assertEqual(c.recv_exact(2), b'ok')
                if who == 'client':
                    if how == 'close':
                        c.close()
                    else:
                        c.shutdown_write()
                        self.assertEqual(c.wait_end(5), (b'', 'eof'),
                                         'its receiving side ends too')
                    self.assertTrue(conn.wait_end(5), 'the server sees the end')
                else:
                    # A shutdown from this thread, so that the handler's recv sees it too.
                    conn.sock.shutdown(socket.SHUT_RDWR if how == 'close' else socket.SHUT_WR)
                    self.assertEqual(c.wait_end(5), (b'', 'eof'), 'the client sees the end')
                    self.assertTrue(conn.wait_end(5), 'the server side ends too')
                c.close()
                run.wait_log(DONE, count=i + 1)
        run.v.send('bye')
        messages = run.finish(0, last=PIPE_BYE)
        self.assertEqual(messages.count(DONE), len(cases))
        self.assertEqual(messages.count('re-dial connected'), len(cases) - 1)

    def test_server_identification_reaches_the_client_first(self):
        greeting = b'SSH-2.0-upstream\r\n'
        run = self.start(handler=upstream.record(greeting))
        run.served()
        time.sleep(0.5)  # the server's line waits in the first upstream socket meanwhile
        for n in range(2):  # the first connection and a re-dialled one
            with self.subTest(connection=n):
                c = run.client(extra=b'SSH-2.0-client\r\n')
                self.assertEqual(c.recv_exact(len(greeting)), greeting)
                conn = run.up.wait_conns(n + 1)[n]
                self.assertEqual(conn.wait_bytes(16), b'SSH-2.0-client\r\n')
                c.close()
                run.wait_log(DONE, count=n + 1)
        run.v.send('bye')
        run.finish(0, last=PIPE_BYE)

    def test_slow_reader_and_sends_cut_short(self):
        # The reader holds the relay's sends back on a full socket. Stop signals to quillet
        # while such a send waits make the system return it early with part of the chunk sent
        # (a blocking send is never short otherwise); the pump must send the rest before
        # anything else.
        size = 16 << 20
        data = os.urandom(size)

        def handler(conn):
            try:
                conn.send(data)
            except OSError:
                pass
            conn.record_until_end()

        run = self.start(handler=handler)
        run.served()
        pid = int(run.v.expect('quillet-pid'))
        c = run.client(rcvbuf=4096)
        stop = threading.Event()

        def nudge():
            while not stop.is_set():
                os.kill(pid, signal.SIGSTOP)
                time.sleep(0.001)
                os.kill(pid, signal.SIGCONT)
                time.sleep(0.003)

        nudger = None
        if not serving.windows():  # signals reach the native process only
            nudger = threading.Thread(target=nudge, daemon=True)
            nudger.start()
        digest = hashlib.sha256()
        got = 0
        c.sock.settimeout(10)
        try:
            while got < size:
                try:
                    chunk = c.sock.recv(4096)
                except socket.timeout:
                    break  # bytes went missing: the count below shows it
                if not chunk:
                    break
                digest.update(chunk)
                got += len(chunk)
                if got % (256 << 10) < 4096:
                    time.sleep(0.01)
        finally:
            stop.set()
            if nudger:
                nudger.join(5)
                os.kill(pid, signal.SIGCONT)
        self.assertEqual((got, digest.hexdigest()), (size, hashlib.sha256(data).hexdigest()))
        c.close()
        run.wait_log(DONE)
        run.v.send('bye')
        run.finish(0, last=PIPE_BYE)


if __name__ == '__main__':
    serving.main()
