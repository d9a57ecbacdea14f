"""Interactive latency through the relay: a write-write-read exchange (1 byte, a 5 ms pause,
1 byte, then the peer answers 1 byte) must not wait for a delayed acknowledgement, in either
direction. Without TCP_NODELAY on quillet's sockets the second byte waits for the peer's ACK
(about 40 ms on Linux loopback); the control run shows that this test sees the difference."""

import statistics
import threading
import time

import serving
from quillet_tests.logs import ACCEPTED, PIPE_BYE

ROUNDS = 50
PAUSE = 0.005
# An exchange that waits for a delayed ACK takes the 5 ms pause and about 40 ms more. Below 25 ms
# none of them waited, with room for a loaded machine (under Wine a quick exchange takes 6 to 7 ms
# alone and up to 18 ms beside other test runs).
QUICK_MS = 25.0


def initiate(sock, rounds=ROUNDS):
    """Plays the side that writes twice and then reads: the round times in ms."""
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        sock.sendall(b'a')
        time.sleep(PAUSE)
        sock.sendall(b'b')
        if sock.recv(1) != b'r':
            raise AssertionError('no answer')
        times.append((time.perf_counter() - t0) * 1000.0)
        time.sleep(0.01)
    return times


def respond(sock, rounds=ROUNDS):
    """Plays the side that answers once both bytes arrived."""
    for _ in range(rounds):
        got = b''
        while len(got) < 2:
            data = sock.recv(2 - len(got))
            if not data:
                raise AssertionError('the stream ended')
            got += data
        if got != b'ab':
            raise AssertionError('got %r' % got)
        sock.sendall(b'r')


class Latency(serving.ServingCase):

    def measure(self, initiator, faults=(), earlier_relays=0):
        """Median round time in ms, with the client or the server writing first, on the relay
        that follows `earlier_relays` short ones (so on a re-dialled upstream when > 0)."""
        result = {}
        go = threading.Event()

        def handler(conn):
            if conn.index != earlier_relays:
                conn.record_until_end()
                return
            try:
                conn.sock.settimeout(20)
                if not go.wait(20):
                    return
                if initiator == 'server':
                    result['times'] = initiate(conn.sock)
                else:
                    respond(conn.sock)
                result['done'] = True
            except (OSError, AssertionError) as e:
                result['error'] = e
            conn.record_until_end()

        run = self.start(handler=handler, faults=list(faults))
        run.served()
        for n in range(earlier_relays):
            c = run.client(extra=b'x')
            run.up.wait_conns(n + 1)[n].wait_bytes(1)
            c.close()
            run.wait_log('relay done — waiting for reconnect', count=n + 1)
        c = run.client()
        c.sock.settimeout(20)
        run.wait_log('reconnect accepted — relaying' if earlier_relays
                     else ACCEPTED)
        go.set()
        if initiator == 'client':
            result['times'] = initiate(c.sock)
        else:
            respond(c.sock)
        deadline = time.monotonic() + 20
        while 'done' not in result and 'error' not in result and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertNotIn('error', result)
        self.assertIn('done', result)
        c.close()
        run.wait_log('relay done — waiting for reconnect', count=earlier_relays + 1)
        run.v.send('bye')
        self.messages = run.finish(0, last=PIPE_BYE)
        return statistics.median(result['times'])

    def test_write_write_read_is_quick_both_ways(self):
        for initiator in ('client', 'server'):
            with self.subTest(first_writer=initiator):
                median = self.measure(initiator)
                print('\n  %s writes first: median %.2f ms' % (initiator, median))
                self.assertLess(median, QUICK_MS)

    def test_retried_and_redialled_sockets_too(self):
        cases = [
            # (which sockets, rules, relays before the measured one, who writes first)
            ('upstream after a timed-out first connect', ['connect_start#1=err:10060'], 0,
             'client'),
            ('re-dialled upstream', [], 1, 'client'),
            ('local socket of a reconnection', [], 1, 'server'),
        ]
        for name, faults, earlier, initiator in cases:
            with self.subTest(name):
                median = self.measure(initiator, faults=faults, earlier_relays=earlier)
                self.assertLess(median, QUICK_MS)
                if faults:
                    self.assertTrue(any(m.startswith('upstream connected (attempt 2,')
                                        for m in self.messages))

    def test_without_nodelay_the_exchange_waits(self):
        # Control: the same exchange when every TCP_NODELAY call fails. The relay still works
        # (the failure is ignored), but each round waits for the delayed ACK.
        for initiator in ('client', 'server'):
            with self.subTest(first_writer=initiator):
                median = self.measure(initiator, faults=['set_nodelay#*=fail'])
                print('\n  %s writes first, no TCP_NODELAY: median %.2f ms' % (initiator,
                                                                              median))
                self.assertGreater(median, 30.0)


if __name__ == '__main__':
    serving.main()
