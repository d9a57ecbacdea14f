"""The SSH server side of the tests: small TCP servers on 127.0.0.1 and a local client.

An Upstream accepts connections and hands each to a handler on a thread of its own; every
connection keeps what it received, in order, so a test can tell which connection got which bytes.
"""
import hashlib
import socket
import threading
import time


class Conn:
    """One accepted upstream connection: its index (0 = the first the server saw) and its bytes."""

    def __init__(self, index, sock):
        self.index = index
        self.sock = sock
        self.received = bytearray()
        self.eof = threading.Event()  # the peer closed or reset its side
        self.ended_by = None          # "eof" or "reset"
        self._cond = threading.Condition()

    def _add(self, data):
        with self._cond:
            self.received += data
            self._cond.notify_all()

    def record_until_end(self):
        """Receives until the peer ends the stream, keeping every byte; then closes, as a real
        server does when its client goes away."""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    self.ended_by = "eof"
                    break
                self._add(data)
        except OSError:
            self.ended_by = "reset"
        self.close()
        with self._cond:
            self.eof.set()
            self._cond.notify_all()

    def wait_bytes(self, count, timeout=10.0):
        """Waits until at least `count` bytes arrived; returns them all (may be fewer on time-out)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.received) < count and not self.eof.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return bytes(self.received)

    def wait_end(self, timeout=10.0):
        return self.eof.wait(timeout)

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def record(greeting=b""):
    """Handler: optionally sends `greeting` at once, then records everything until the end."""

    def handler(conn):
        if greeting:
            conn.send(greeting)
        conn.record_until_end()

    return handler


def hold(conn):
    """Handler: accepts and holds the connection open, reading nothing, until the test ends."""


class Upstream:
    """A TCP server on 127.0.0.1 that the program under test dials as its SSH server."""

    def __init__(self, handler=None, port=0):
        self.handler = handler or record()
        self.conns = []
        self._cond = threading.Condition()
        self._stopped = False
        self._listener = None
        self.port = port
        self.open()

    def open(self):
        """(Re)opens the listener; on the same port when it was open before."""
        lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsn.bind(("127.0.0.1", self.port))
        lsn.listen(16)
        self.port = lsn.getsockname()[1]
        self._listener = lsn
        threading.Thread(target=self._accept_loop, args=(lsn,), daemon=True).start()

    def close_listener(self):
        """Stops listening: a connect to the port is refused until open() again."""
        lsn, self._listener = self._listener, None
        if lsn is not None:
            try:
                lsn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            lsn.close()

    def _accept_loop(self, lsn):
        while True:
            try:
                sock, _ = lsn.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._cond:
                conn = Conn(len(self.conns), sock)
                self.conns.append(conn)
                self._cond.notify_all()
            threading.Thread(target=self.handler, args=(conn,), daemon=True).start()

    def wait_conns(self, count, timeout=10.0):
        """Waits until `count` connections were accepted; returns the list of all of them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.conns) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError('the upstream saw %d connections, not %d, in %.0f s'
                                         % (len(self.conns), count, timeout))
                self._cond.wait(left)
            return list(self.conns)

    @property
    def accepted(self):
        with self._cond:
            return len(self.conns)

    def stop(self):
        self.close_listener()
        with self._cond:
            conns = list(self.conns)
        for c in conns:
            c.close()

    close = stop


class RefusedPort:
    """A port bound on 127.0.0.1 that nobody listens on: a connect gets a reset (refused).
    Held for the test, so no other process can start listening there."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(('127.0.0.1', 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Client:
    """The host's SSH client as the test plays it: raw bytes to the local port."""

    def __init__(self, port, timeout=10.0, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.connected_at = time.monotonic()

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, count, timeout=10.0):
        """Exactly `count` bytes, or fewer when the stream ends or the time runs out."""
        self.sock.settimeout(timeout)
        out = bytearray()
        try:
            while len(out) < count:
                data = self.sock.recv(count - len(out))
                if not data:
                    break
                out += data
        except (socket.timeout, OSError):
            pass
        return bytes(out)

    def wait_end(self, timeout=10.0):
        """Reads until the stream ends: (bytes received, "eof" | "reset" | "timeout")."""
        self.sock.settimeout(timeout)
        out = bytearray()
        deadline = time.monotonic() + timeout
        try:
            while True:
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                data = self.sock.recv(65536)
                if not data:
                    return bytes(out), "eof"
                out += data
        except socket.timeout:
            return bytes(out), "timeout"
        except OSError:
            return bytes(out), "reset"

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stream_both_ways(sock, outgoing, expect_count, chunk=65536):
    """Sends `outgoing` and at the same time receives `expect_count` bytes on one socket.

    Returns (SHA-256 hex of what was received, number of bytes received)."""
    failure = []

    def sender():
        try:
            view = memoryview(outgoing)
            for at in range(0, len(view), chunk):
                sock.sendall(view[at:at + chunk])
        except OSError as e:
            failure.append(e)

    t = threading.Thread(target=sender, daemon=True)
    t.start()
    digest = hashlib.sha256()
    got = 0
    sock.settimeout(120)
    while got < expect_count:
        data = sock.recv(min(1 << 20, expect_count - got))
        if not data:
            break
        digest.update(data)
        got += len(data)
    t.join(120)
    if failure:
        raise failure[0]
    return digest.hexdigest(), got

