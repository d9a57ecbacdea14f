"""The ends of a relay, as a table: who ends first (client, server) x how (close, half-close,
reset) x what the other side does (quiet, trickles a byte every 20 ms, echoes, hung). Each case
runs over a direct loopback connection first, as its control, and then through quillet: bytes
are counted and digested on both ends, with the kind of end each peer sees. Through quillet
nothing the first side sent may be lost where the direct path loses nothing, each end is orderly
where the direct one is (a hung peer that never finishes may be reset once the drain bound has
passed), the relay ends soon after the first end, and the next reconnection is served. The other
direction ends with the first end (the relay's rule), so only the integrity of what it carried
is compared there."""

import fcntl
import hashlib
import socket
import struct
import termios
import threading
import time

import serving
from quillet_tests.logs import PIPE_BYE

DONE = 'relay done — waiting for reconnect'
BULK = 4 << 20     # enough to be queued on the way when the sender ends
SMALL = 64 << 10   # what fits the buffers of a peer that does not read
OTHER_RCVBUF = 128 << 10
PACE = 0.002       # a slow reader: 64 KiB per read, then this pause (well inside the drain bound)
HOWS = ('close', 'half-close', 'reset')
OTHERS = ('quiet', 'trickle', 'echo', 'hung')
END_WAIT = 20.0


def payload(size, seed):
    block = hashlib.sha256(b'%d' % seed).digest() * 2048  # 64 KiB
    return (block * (size // len(block) + 1))[:size]


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


class Side:
    """What one peer saw: the bytes it received and how its stream ended."""

    def __init__(self):
        self.got = bytearray()
        self.sent = bytearray()
        self.end = None  # 'eof', 'reset' or 'timeout'

    def add_sent(self, data):
        self.sent += data


def read_until_end(sock, side, pace=0.0, on_data=None, limit=END_WAIT):
    deadline = time.monotonic() + limit
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                side.end = 'timeout'
                return
            sock.settimeout(left)
            data = sock.recv(65536)
            if not data:
                side.end = 'eof'
                return
            side.got += data
            if on_data:
                on_data(data)
            if pace:
                time.sleep(pace)
    except socket.timeout:
        side.end = 'timeout'
    except OSError:
        side.end = 'reset'


def play_other(sock, behaviour, side, stop):
    """The side that does not end first. It reads (slowly) until the end, then closes; a hung
    one does nothing until the case is over and then reads what its system kept for it."""
    if behaviour == 'hung':
        stop.wait(END_WAIT)
        sock.setblocking(False)
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    side.end = 'eof'
                    break
                side.got += data
        except BlockingIOError:
            side.end = 'open'
        except OSError:
            side.end = 'reset'
        sock.close()
        return
    trickling = None
    if behaviour == 'trickle':
        def trickle():
            try:
                n = 0
                while side.end is None and not stop.is_set():
                    b = bytes([n & 0xFF])
                    sock.send(b)
                    side.add_sent(b)
                    n += 1
                    time.sleep(0.02)
            except OSError:
                pass
        trickling = threading.Thread(target=trickle, daemon=True)
        trickling.start()

    def echo(data):
        try:
            sock.sendall(data)
            side.add_sent(data)
        except OSError:
            pass
    read_until_end(sock, side, pace=PACE, on_data=echo if behaviour == 'echo' else None)
    if trickling:
        trickling.join(5)
    sock.close()


def play_ender(sock, how, data, side, delivered):
    """The side that ends first: sends `data`, then ends its stream `how`. A half-closing one
    reads what comes back until the other's end. Returns the time of its end."""
    reader = None
    if how == 'half-close':
        reader = threading.Thread(target=read_until_end, args=(sock, side), daemon=True)
        reader.start()
    sock.settimeout(END_WAIT)
    sock.sendall(data)
    side.sent += data
    if how == 'reset':
        # What was sent is in the other peer's buffers first: a reset discards what is still
        # queued on the way on any path, and that loss is not the relay's.
        delivered()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    ended = time.monotonic()
    if how == 'half-close':
        sock.shutdown(socket.SHUT_WR)
        reader.join(END_WAIT + 5)
    sock.close()
    return ended


def queued(sock):
    """Bytes waiting in a socket's receive queue."""
    return struct.unpack('i', fcntl.ioctl(sock.fileno(), termios.FIONREAD, b'\0\0\0\0'))[0]


def run_case(ender_sock, other_sock, how, behaviour, seed):
    """One case on one path: returns (ender side, other side, time of the ender's end)."""
    size = SMALL if how == 'reset' or behaviour == 'hung' else BULK
    data = payload(size, seed)
    ender, other = Side(), Side()
    # A receive buffer of a usual size, so that what the slow reader has not taken waits in the
    # sender's queue (the one a reset discards) rather than in a large buffer of its own.
    other_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, OTHER_RCVBUF)
    stop = threading.Event()
    t = threading.Thread(target=play_other, args=(other_sock, behaviour, other, stop),
                         daemon=True)
    t.start()

    def delivered():
        deadline = time.monotonic() + END_WAIT
        while time.monotonic() < deadline:
            if len(other.got) + (queued(other_sock) if behaviour == 'hung' else 0) >= size:
                return
            time.sleep(0.005)
    ended = play_ender(ender_sock, how, data, ender, delivered)
    if behaviour == 'hung':
        time.sleep(0.3)  # nothing more is coming; then the hung side wakes and reads
    stop.set()
    t.join(END_WAIT + 10)
    return ender, other, ended


def unacknowledged(sock):
    """Bytes a socket's system holds for its peer that the peer has not acknowledged yet."""
    return struct.unpack('i', fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b'\0\0\0\0'))[0]


def reset_behind(sender, receiver, data, talking):
    """`sender` sends `data` while `receiver` reads slowly (and, `talking`, sends a byte every
    5 ms the other way); once the sender's system has every byte acknowledged (by the receiver's
    system or the relay's), the sender resets. Returns what the receiver saw."""
    side = Side()
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, OTHER_RCVBUF)
    reader = threading.Thread(target=read_until_end, args=(receiver, side, PACE), daemon=True)
    reader.start()
    if talking:
        def talk():
            try:
                while side.end is None:
                    receiver.send(b't')
                    time.sleep(0.005)
            except OSError:
                pass  # the reset has come back this way
        threading.Thread(target=talk, daemon=True).start()
    sender.settimeout(END_WAIT)
    sender.sendall(data)
    deadline = time.monotonic() + END_WAIT
    while unacknowledged(sender) > 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    sender.close()
    reader.join(END_WAIT + 5)
    return side


def direct_pair():
    lsn = socket.socket()
    lsn.bind(('127.0.0.1', 0))
    lsn.listen(1)
    c = socket.create_connection(lsn.getsockname())
    s, _ = lsn.accept()
    lsn.close()
    for x in (c, s):
        x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c, s


class Ends(serving.ServingCase):

    def table(self, first):
        run = self.start(handler=lambda conn: None)
        run.served()
        rows = []
        index = 0
        for how in HOWS:
            for behaviour in OTHERS:
                with self.subTest(first=first, how=how, other=behaviour):
                    seed = index
                    c, s = direct_pair()
                    pair = (c, s) if first == 'client' else (s, c)
                    d_ender, d_other, _ = run_case(pair[0], pair[1], how, behaviour, seed)

                    client = run.client()
                    conn = run.up.wait_conns(index + 1)[index]
                    seen = []
                    watcher = threading.Thread(target=self.watch_done, daemon=True,
                                               args=(run, index + 1, seen))
                    watcher.start()
                    q_pair = (client.sock, conn.sock) if first == 'client' else \
                        (conn.sock, client.sock)
                    q_ender, q_other, ended = run_case(q_pair[0], q_pair[1], how, behaviour,
                                                       seed)
                    watcher.join(END_WAIT + 5)
                    self.assertTrue(seen, 'the relay did not end')
                    took = seen[0] - ended
                    self.assertLess(took, 5.0, 'the relay ended %.2f s after the first end' % took)
                    index += 1
                    rows.append(self.check(how, behaviour, d_ender, d_other, q_ender, q_other,
                                           ended, took))
        # The next reconnection after every case is relayed.
        c = run.client(extra=b'next')
        conn = run.up.wait_conns(index + 1)[index]
        conn.sock.settimeout(10)
        self.assertEqual(conn.sock.recv(4), b'next')
        c.close()
        run.v.send('bye')
        run.finish(0, last=PIPE_BYE)
        print('\n  %s ends first:' % first)
        for r in rows:
            print('    ' + r)

    def watch_done(self, run, count, seen):
        deadline = time.monotonic() + 2 * END_WAIT
        while time.monotonic() < deadline:
            if run.count(DONE) >= count:
                seen.append(time.monotonic())
                return
            time.sleep(0.01)

    def check(self, how, behaviour, d_ender, d_other, q_ender, q_other, ended, took):
        what = '%s / %s' % (how, behaviour)
        # Bytes of the ender, at the other peer.
        d_fwd = bytes(d_other.got) == bytes(d_ender.sent)
        q_fwd = bytes(q_other.got) == bytes(q_ender.sent)
        # A peer that sends to one that has closed races that one's reset against its end on any
        # path: an ender that closes with bytes unread is reset by its own system. The relay
        # passes that reset on once what it took before it has reached the other peer. Windows
        # passes a reset seen while a send waits on at once (a reset socket is no longer usable
        # there), where a direct path may have had those bytes in the other peer's own buffers
        # already: there what arrived must still be what was sent, in order.
        racing = how == 'close' and behaviour in ('trickle', 'echo')
        if racing and q_other.end == 'reset' and serving.windows():
            self.assertEqual(bytes(q_other.got), bytes(q_ender.sent[:len(q_other.got)]),
                             '%s: bytes before the passed-on reset are what was sent' % what)
        elif d_fwd:
            self.assertEqual((len(q_other.got), digest(q_other.got)),
                             (len(q_ender.sent), digest(q_ender.sent)),
                             '%s: the direct path delivered every byte, quillet did not' % what)
        # The kind of end the other peer saw: orderly where the direct one was, except that a
        # hung peer, which never finishes, is reset after the drain bound, and the race above.
        if d_other.end == 'eof' and behaviour != 'hung' and not racing:
            self.assertEqual(q_other.end, 'eof', '%s: the other peer\'s end' % what)
        # What came back to a half-closing ender, and its end. One side's end ends the relay in
        # both directions, so what the other side sends after the relay has taken that end is
        # not carried (a direct half-close would carry it), and bytes racing the end may or may
        # not have been taken; what arrives is exactly what was sent, in order.
        if how == 'half-close':
            d_back = bytes(d_ender.got) == bytes(d_other.sent)
            if d_back:
                self.assertEqual(bytes(q_ender.got), bytes(q_other.sent[:len(q_ender.got)]),
                                 '%s: bytes back to the ender are what was sent' % what)
            if d_ender.end == 'eof':
                self.assertEqual(q_ender.end, 'eof', '%s: the ender\'s end' % what)
        return ('%-10s %-7s | direct: %s, other %s, ender %s | quillet: %s, other %s, ender %s,'
                ' relay ended %.0f ms after' % (how, behaviour, 'all' if d_fwd else 'LOST',
                                                d_other.end, d_ender.end, 'all' if q_fwd else
                                                'LOST', q_other.end, q_ender.end, took * 1000))

    def test_a_reset_behind_bytes_the_relay_has_taken(self):
        # Bytes that have left their sender (its system has them acknowledged) are in the
        # receiver's own buffers on a direct path, where the sender's reset does not reach
        # them. Through quillet they are in the relay's buffers when the reset comes: every one
        # must still arrive, then the reset. Both mirrors, with a receiver that is quiet and one
        # that sends too (the relay's send to the reset sender then fails first).
        if serving.windows():
            self.skipTest('quillet.exe passes a reset seen while a send waits on at once (a '
                          'reset socket is no longer usable on Windows)')
        run = self.start(handler=lambda conn: None)
        run.served()
        cases = [(first, talking) for first in ('client', 'server') for talking in (False, True)]
        for i, (first, talking) in enumerate(cases):
            with self.subTest(resets=first, talking=talking):
                data = payload(BULK, 100 + i)
                c, s = direct_pair()
                direct = reset_behind(*((c, s) if first == 'client' else (s, c)), data, talking)
                for x in (c, s):
                    x.close()

                client = run.client()
                conn = run.up.wait_conns(i + 1)[i]
                pair = (client.sock, conn.sock) if first == 'client' else \
                    (conn.sock, client.sock)
                got = reset_behind(*pair, data, talking)
                run.wait_log(DONE, count=i + 1)
                # A receiver that sends too may meet the reset in its send, which takes the
                # error: its receive then sees a plain end.
                ends = ('reset', 'eof') if talking else ('reset',)
                for what, side in (('a direct path', direct), ('quillet', got)):
                    self.assertEqual((len(side.got), digest(side.got)),
                                     (len(data), digest(data)), what + ': every byte')
                    self.assertIn(side.end, ends, what + ': then the reset')
        c = run.client(extra=b'next')
        conn = run.up.wait_conns(len(cases) + 1)[len(cases)]
        conn.sock.settimeout(10)
        self.assertEqual(conn.sock.recv(4), b'next')
        c.close()
        run.v.send('bye')
        run.finish(0, last=PIPE_BYE)

    def test_client_ends_first(self):
        self.table('client')

    def test_server_ends_first(self):
        self.table('server')


if __name__ == '__main__':
    serving.main()
