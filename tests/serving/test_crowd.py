"""Admission with other local processes crowding the listener: silent connections, connections
that reopen as soon as they are dropped, and crowds of silent connections up to the listen
queue and beyond."""

import os
import re
import resource
import threading
import time

import serving
from quillet_tests.logs import ACCEPTED, PIPE_BYE, RELAY_DONE as DONE
from quillet_tests import upstream

REJECTED = re.compile(r'local peer rejected \((.*)\)')
ADMIT_MAX = 16  # connections under admission at once


def children(pid):
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def quillet_process(run):
    """The Linux process of this test's quillet (one run at a time): below the test, named
    quillet natively or quillet.exe for the Wine process that runs it (its sockets are its own
    descriptors there too; the wine server's are shared by every Wine process). Wine's
    processes are not children of their Windows parent: they come up below the test, which the
    harness makes a subreaper."""
    todo = [os.getpid()]
    while todo:
        pid = todo.pop()
        try:
            with open('/proc/%d/comm' % pid) as f:
                name = f.read().strip()
        except OSError:
            continue
        if name in ('quillet', 'quillet.exe'):
            return pid
        todo.extend(children(pid))
    raise AssertionError('no quillet process below the test')


def resources(pid):
    """(open descriptors, threads) of a process."""
    return len(os.listdir('/proc/%d/fd' % pid)), len(os.listdir('/proc/%d/task' % pid))


def settled_resources(pid, quiet=1.5, timeout=15.0):
    """resources() once they have not changed for `quiet` seconds (the stall watch ends within
    500 ms of the positive reply, a finished relay's threads as it is logged)."""
    deadline = time.monotonic() + timeout
    last, since = resources(pid), time.monotonic()
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        time.sleep(0.05)
        now = resources(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


class Crowd(serving.ServingCase):

    def relay_once(self, run, index, accepted_line):
        """A client that presents the proof is relayed to upstream connection `index`."""
        started = time.monotonic()
        c = run.client(extra=b'hi%d' % index)
        conn = run.up.wait_conns(index + 1)[index]
        self.assertEqual(conn.wait_bytes(3), b'hi%d' % index)
        took = time.monotonic() - started
        run.wait_log(accepted_line, count=1 if accepted_line == ACCEPTED else index)
        c.close()
        run.wait_log(DONE, count=index + 1)
        return took

    def test_silent_connections_ahead_of_the_client_cost_it_nothing(self):
        run = self.start()
        run.served()
        silent = [run.client(proof=False) for _ in range(5)]
        time.sleep(0.2)  # all five are under admission by now
        took = self.relay_once(run, 0, ACCEPTED)
        self.assertLess(took, 0.5, 'the client waited %.2f s behind silent connections' % took)
        for s in silent:
            data, how = s.wait_end(5)
            self.assertEqual(data, b'')
            self.assertIn(how, ('eof', 'reset'), 'turned away when the relay began')
        run.v.send('bye')
        messages = run.finish(0, last=PIPE_BYE)
        reasons = [REJECTED.fullmatch(m).group(1) for m in messages if REJECTED.fullmatch(m)]
        self.assertEqual(reasons, ['superseded'] * 5, 'one rejection line each')

    def test_connections_that_reopen_at_once_keep_nobody_out(self):
        # Three local processes reconnect the moment they are dropped, for 40 s; the host's
        # first client comes after 2 s, a reconnection after 20 s.
        run = self.start()
        run.served()
        stop = threading.Event()
        opened = [0]

        def hog():
            while not stop.is_set():
                try:
                    with upstream.Client(run.port) as h:
                        opened[0] += 1
                        h.wait_end(10)
                except OSError:
                    time.sleep(0.01)

        hogs = [threading.Thread(target=hog, daemon=True) for _ in range(3)]
        begun = time.monotonic()
        for h in hogs:
            h.start()
        self.addCleanup(stop.set)
        time.sleep(2.0)
        first = self.relay_once(run, 0, ACCEPTED)
        self.assertLess(first, 0.5, 'the first client waited %.2f s' % first)
        time.sleep(max(0.0, begun + 20.0 - time.monotonic()))
        again = self.relay_once(run, 1, 'reconnect accepted — relaying')
        self.assertLess(again, 0.5, 'the reconnection waited %.2f s' % again)
        time.sleep(max(0.0, begun + 40.0 - time.monotonic()))
        stop.set()
        for h in hogs:
            h.join(15)
        self.assertTrue(run.running(), 'quillet is still serving after 40 s of crowding')
        self.assertGreater(opened[0], 3 * 10, 'the crowd kept reconnecting')
        run.v.send('bye')
        messages = run.finish(0, last=PIPE_BYE)
        self.assertNotIn('no local connection within 30s — abort', messages)

    def crowd(self, size):
        """`size` silent local connections ahead of the host's client: the client is relayed
        within 0.5 s, the oldest connections give their slots up (one line each), nothing ends
        the process, and its descriptors and threads come back to their count."""
        want = size + 64
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
        run = self.start()
        run.served()
        self.relay_once(run, 0, ACCEPTED)  # the first relay's threads and events come and go
        pid = quillet_process(run)
        before = settled_resources(pid)
        silent = [upstream.Client(run.port) for _ in range(size)]
        for c in silent:
            self.addCleanup(c.close)
        took = self.relay_once(run, 1, 'reconnect accepted — relaying')
        self.assertLess(took, 0.5, 'the client waited %.2f s behind %d silent connections'
                        % (took, size))
        self.assertTrue(run.running(), 'quillet is still serving')
        for c in silent:
            c.close()
        # Every silent one is turned away once: displaced by a newer one, superseded when the
        # relay began, or out of time.
        run.wait_log(REJECTED, count=size, timeout=30)
        self.assertEqual(settled_resources(pid), before, '(descriptors, threads) before and after')
        run.v.send('bye')
        messages = run.finish(0, last=PIPE_BYE)
        reasons = [REJECTED.fullmatch(m).group(1) for m in messages if REJECTED.fullmatch(m)]
        self.assertEqual(len(reasons), size, 'one rejection line each')
        self.assertLessEqual(set(reasons), {'displaced', 'superseded', 'timeout', 'eof'})
        if size > ADMIT_MAX:
            self.assertGreaterEqual(reasons.count('displaced'), size - ADMIT_MAX)
        print('\n  %d silent connections ahead: the client was relayed after %.0f ms'
              % (size, took * 1000))

    def test_crowd_of_16(self):
        self.crowd(16)

    def test_crowd_of_48(self):
        self.crowd(48)

    def test_crowd_of_300(self):
        self.crowd(300)

    def test_crowd_of_1000(self):
        self.crowd(1000)


if __name__ == '__main__':
    serving.main()
