"""The relay's end when one peer neither reads, writes nor closes: the other side's end must end
the relay at once, and the next reconnection gets a fresh upstream connection."""

import socket
import struct
import threading
import time

import serving
from quillet_tests.logs import PIPE_BYE
from quillet_tests import upstream

DONE = 'relay done — waiting for reconnect'
RECONNECT = 'reconnect accepted — relaying'
OWED_PROGRESS = 10.0  # s: how long owed bytes wait for a peer that takes none (relay.h)
# More than a peer that never reads and the relay's sends toward it hold (2 MiB here), less than
# the whole way holds: the sender's end reaches the relay while its bytes are still owed.
OWED = b'o' * (4 << 20)


def fill_until_blocked(sock, limit=60.0):
    """Sends until a send has waited 0.5 s: every buffer on the way is full. Returns the count."""
    sock.settimeout(0.5)
    chunk = b'x' * 65536
    sent = 0
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline:
            sent += sock.send(chunk)
    except socket.timeout:
        pass
    assert time.monotonic() < deadline, 'the sends never blocked'
    return sent


def silent_then_record(silent_count, greeting=b''):
    """Handler: the first `silent_count` connections hang (they may send `greeting` first, then
    neither read, write nor close until the test ends); later ones record what they get."""
    hold = threading.Event()

    def handler(conn):
        if conn.index >= silent_count:
            upstream.record()(conn)
            return
        if greeting:
            conn.send(greeting)
        hold.wait()
        conn.close()

    return handler, hold


class StuckPeers(serving.ServingCase):

    def wait_done(self, run, count, since, limit=1.0):
        """Waits for the count-th "relay done"; checks it came within `limit` s of `since`."""
        run.wait_log(DONE, count=count, timeout=limit + 10)
        elapsed = time.monotonic() - since
        self.assertLess(elapsed, limit, 'the relay ended %.2f s after the client left' % elapsed)

    def check_fresh_upstream(self, run, index):
        """A reconnection after the stuck relays is relayed to a fresh upstream connection."""
        c = run.client(extra=b'fresh')
        conn = run.up.wait_conns(index + 1)[index]
        self.assertEqual(conn.wait_bytes(5), b'fresh', 'the reconnection reached a new server')
        conn.send(b'back')
        self.assertEqual(c.recv_exact(4), b'back')
        c.close()

    def test_silent_server_and_the_client_leaving(self):
        cases = ['close', 'half-close']
        handler, hold = silent_then_record(len(cases))
        self.addCleanup(hold.set)
        run = self.start(handler=handler)
        run.served()
        for i, how in enumerate(cases):
            with self.subTest(how=how):
                c = run.client(extra=b'hello')
                run.up.wait_conns(i + 1)
                time.sleep(1.0)  # the server says nothing back
                left = time.monotonic()
                if how == 'close':
                    c.close()
                else:
                    c.shutdown_write()
                self.wait_done(run, i + 1, left)
                if how == 'half-close':
                    self.assertEqual(c.wait_end(5), (b'', 'eof'), 'its receiving side ends too')
                c.close()
        self.check_fresh_upstream(run, len(cases))
        run.wait_log(DONE, count=len(cases) + 1)
        run.v.send('bye')
        messages = run.finish(0, last=PIPE_BYE)
        self.assertEqual(messages.count(RECONNECT), len(cases))

    def test_a_hung_peer_owed_bytes_holds_the_relay_only_until_the_deadline(self):
        # One side sends 8 MiB and leaves in order; the other has accepted
        # and never reads again. The bytes owed to it get the progress deadline, then it is reset
        # and the next reconnection is relayed. Both mirrors.
        hold = threading.Event()
        self.addCleanup(hold.set)
        left_at = {}

        def handler(conn):
            if conn.index == 0:  # hung server
                hold.wait()
            elif conn.index == 1:  # the server that sends to a hung client and leaves
                conn.sock.settimeout(30)
                conn.sock.sendall(OWED)
                left_at[1] = time.monotonic()
                conn.sock.shutdown(socket.SHUT_WR)
                conn.close()
            else:
                upstream.record()(conn)

        run = self.start(handler=handler)
        run.served()
        for i, hung in enumerate(['server', 'client']):
            with self.subTest(hung=hung):
                c = run.client()
                run.up.wait_conns(i + 1)
                if hung == 'server':
                    c.sock.settimeout(30)
                    c.sock.sendall(OWED)
                    left = time.monotonic()
                    c.shutdown_write()
                    c.close()
                else:
                    deadline = time.monotonic() + 60
                    while 1 not in left_at and time.monotonic() < deadline:
                        time.sleep(0.02)
                    left = left_at[1]
                run.wait_log(DONE, count=i + 1, timeout=OWED_PROGRESS + 10)
                elapsed = time.monotonic() - left
                self.assertLess(elapsed, OWED_PROGRESS + 1.0,
                                'the relay ended %.2f s after the sender left' % elapsed)
                print('\n  hung %s: the relay ended %.2f s after the other side left'
                      % (hung, elapsed))
                if hung == 'client':
                    c.close()
        self.check_fresh_upstream(run, 2)
        run.wait_log(DONE, count=3)
        run.v.send('bye')
        run.finish(0, last=PIPE_BYE)

    def test_server_not_reading_while_the_client_sends(self):
        # The relay's send to the server waits on a full window. The client then goes away
        # without reading the server's greeting, so its system resets the connection.
        greeting = b'SSH-2.0-stuck\r\n'
        cases = ['greeting unread', 'abortive close']
        handler, hold = silent_then_record(len(cases), greeting)
        self.addCleanup(hold.set)
        run = self.start(handler=handler)
        run.served()
        for i, how in enumerate(cases):
            with self.subTest(how=how):
                c = run.client()
                run.up.wait_conns(i + 1)
                if how == 'abortive close':
                    self.assertEqual(c.recv_exact(len(greeting)), greeting)
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack('ii', 1, 0))
                # Send until a send has waited 0.5 s: every buffer on the way is full.
                c.sock.settimeout(0.5)
                chunk = b'x' * 65536
                sent = 0
                deadline = time.monotonic() + 60
                try:
                    while time.monotonic() < deadline:
                        sent += c.sock.send(chunk)
                except socket.timeout:
                    pass
                self.assertGreater(sent, 0)
                self.assertLess(time.monotonic(), deadline, 'the sends never blocked')
                left = time.monotonic()
                c.close()
                # Wine reports every FD_CLOSE with the code 0, so a reset whose socket still
                # holds unread data looks like an orderly end there: the owed bytes' deadline
                # ends the relay instead (Windows gives the reset's code).
                self.wait_done(run, i + 1, left,
                               OWED_PROGRESS + 1.0 if serving.windows() else 1.0)
        self.check_fresh_upstream(run, len(cases))
        run.wait_log(DONE, count=len(cases) + 1)
        run.v.send('bye')
        run.finish(0, last=PIPE_BYE)


if __name__ == '__main__':
    serving.main()
