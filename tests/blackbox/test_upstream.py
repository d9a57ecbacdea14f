"""The first upstream dial, through the host stand-in and quillet_fi: refused, timed out and
retried, unresolvable, sockets that cannot be made; and what the failure tail releases."""

import re

import bbkit
from quillet_tests import logs
from quillet_tests.logs import CONNECTING, SENT, START, exit_line, message_pattern

PRE_UPSTREAM = message_pattern(logs.PRE_UPSTREAM.replace('%s', 'ready'))
RETRYING = re.compile(r'upstream connect timed out after (\d+)ms \u2014 retrying once')


def number(pattern, messages):
    """The first group of the one message that matches `pattern`."""
    found = [pattern.fullmatch(m) for m in messages]
    found = [f for f in found if f]
    assert len(found) == 1, (pattern.pattern, messages)
    return int(found[0].group(1))


class Upstream(bbkit.Case):

    def dial(self, port, faults=None, host='127.0.0.1', reply='close'):
        url = self.url('usr-up', 'pw-up-3', host, port)
        v = self.serve([url], program='quillet_fi', faults=faults, trace=True, reply=reply,
                       temp=self.fresh_dir('temp'))
        return self.finish(v)

    def test_refused(self):
        refused = self.refused_port()
        r = self.dial(refused.port)
        self.assertEqual(r.code, 11)
        failed = re.compile(r'upstream connect failed WSAErr=10061 \(attempt 1, \+\d+ms\)')
        self.assertInOrder(r.messages, [START, PRE_UPSTREAM, CONNECTING, failed, exit_line(11)])
        self.assertEqual([m for m in r.messages if 'retrying' in m], [])
        self.assertEqual(self.count(r.messages, failed), 1)
        ops = [bbkit.op_name(o) for o in r.trace]
        self.assertEqual(ops.count('connect_start'), 1)
        # The dialer frees the list once the attempt is decided, before it reports...
        spans = bbkit.log_calls(r.trace)
        self.assertEqual(bbkit.releases(r.trace[ops.index('connect_start'):spans[-2][0]]),
                         ['freeaddrinfo'])
        # ...and the failure tail closes the pipe, the upstream socket, the listener, in order.
        self.assertEqual(bbkit.die_releases(r.trace),
                         ['close_handle', 'closesocket', 'closesocket', 'wsa_cleanup'])

    def test_timed_out_then_connected(self):
        """Each stage of the retry path held 6 s: the watch reports each one, in order, and
        the second stage 10 gets a series of its own."""
        up = self.upstream()
        r = self.dial(up.port, 'connect_start#1=delay:6000;connect_start#1=err:10060;'
                               'tcp_socket#3=delay:6000;connect_start#2=delay:6000')
        self.assertEqual(r.code, 19)
        self.assertEqual(bbkit.settled(lambda: up.accepted, 1), 1)
        stalled = [m for m in r.messages if m.startswith('stalled')]
        self.assertEqual([re.sub(r' \(\+\d+ms since start\)$', '', m) for m in stalled], [
            'stalled in upstream-connect for 5s', 'stalled in upstream-socket for 5s',
            'stalled in upstream-retry for 5s'])
        connected = re.compile(r'upstream connected \(attempt 2, \+(\d+)ms\)')
        self.assertInOrder(r.messages, [PRE_UPSTREAM, CONNECTING, stalled[0], RETRYING,
                                        stalled[1], stalled[2], connected,
                                        SENT, exit_line(19)])
        self.assertGreaterEqual(number(RETRYING, r.messages), 6000)
        # The duration covers the second attempt only.
        took = number(connected, r.messages)
        self.assertGreaterEqual(took, 6000)
        self.assertLess(took, 12000)
        since_start = [int(re.search(r'\+(\d+)ms', m).group(1)) for m in stalled]
        self.assertEqual(since_start, sorted(since_start))
        self.assertGreater(since_start[2] - since_start[0], 10000)

    def test_timed_out_twice(self):
        up = self.upstream()
        r = self.dial(up.port, 'connect_start#1=err:10060;connect_start#2=err:10060')
        self.assertEqual(r.code, 11)
        failed = re.compile(r'upstream connect failed WSAErr=10060 \(attempt 2, \+\d+ms\)')
        self.assertInOrder(r.messages, [PRE_UPSTREAM, CONNECTING, RETRYING, failed,
                                        exit_line(11)])
        self.assertEqual(self.count(r.messages, RETRYING), 1)
        ops = [bbkit.op_name(o) for o in r.trace]
        self.assertEqual(ops.count('connect_start'), 2)
        self.assertEqual(bbkit.die_releases(r.trace),
                         ['close_handle', 'closesocket', 'closesocket', 'wsa_cleanup'])
        self.assertEqual(up.accepted, 0)

    def test_unresolvable(self):
        """A name with no address (the resolver's answer, planted: no lookup leaves the
        machine); IPv6 targets are dialled, see test_addresses.py."""
        r = self.dial(22, 'getaddrinfo#1=err:11001')
        self.assertEqual(r.code, 9)
        self.assertInOrder(r.messages, [START, 'getaddrinfo failed', exit_line(9)])
        ops = [bbkit.op_name(o) for o in r.trace]
        self.assertEqual(ops.count('tcp_socket'), 1, 'only the listener socket is made')
        self.assertNotIn('connect_start', ops)
        self.assertFalse(any(m.startswith('pre-upstream') for m in r.messages))
        self.assertEqual(bbkit.die_releases(r.trace),
                         ['close_handle', 'closesocket', 'wsa_cleanup'])

    def test_socket_failures(self):
        cases = [
            # (plan, message, lines before it)
            ('tcp_socket#2=fail', 'upstream socket failed', []),
            ('connect_start#1=err:10060;tcp_socket#3=fail', 'upstream socket failed (retry)',
             [PRE_UPSTREAM, CONNECTING, RETRYING]),
        ]
        for plan, message, before in cases:
            with self.subTest(message):
                up = self.upstream()
                r = self.dial(up.port, plan)
                self.assertEqual(r.code, 10)
                self.assertInOrder(r.messages, [START] + before + [message, exit_line(10)])
                self.assertEqual(self.count(r.messages, PRE_UPSTREAM), len(before) and 1)
                # The list is still held: the failure tail frees it, between pipe and listener.
                self.assertEqual(bbkit.die_releases(r.trace),
                                 ['close_handle', 'freeaddrinfo', 'closesocket', 'wsa_cleanup'])


if __name__ == '__main__':
    bbkit.main()
