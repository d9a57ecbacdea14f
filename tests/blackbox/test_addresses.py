"""Every address a target has: IPv6 literals and names, names whose first addresses are black
holes, an internationalised name, a name with no address, and a re-dial after the first address
died. Natively and under wine, through the host stand-in, with the names in a private hosts file
(a mount namespace of the run's own) and black holes made of listeners whose accept queue is full
(new SYNs are dropped). Each case prints its time from "=== quillet start" to "reply: ok"."""

import errno
import os
import re
import shutil
import socket
import threading
import time
import unittest

import bbkit
from quillet_tests.logs import ACCEPTED, PIPE_CLOSED, RELAY_DONE, REPLY_OK, START, exit_line

CONNECTED = re.compile(r'upstream connected \(attempt (\d+), \+(\d+)ms\)')
CONNECTING = re.compile(r'connecting upstream \(addresses=(\d+), next attempt after 250ms\)')
FAILED = re.compile(r'upstream connect failed WSAErr=(\d+) \(attempt (\d+), \+(\d+)ms\)')

# glibc's own precedence table with IPv4 (::ffff:0:0/96) put above IPv6, so that a name with
# both families resolves to its IPv4 address first.
IPV4_FIRST = '''precedence ::1/128 50
precedence ::/0 40
precedence 2002::/16 30
precedence ::/96 20
precedence ::ffff:0:0/96 100
'''

# The dial's limit (Windows' own connect time-out) and what a loaded machine adds to it.
DIAL_LIMIT_S = 21.0


def family_of(address):
    return socket.AF_INET6 if ':' in address else socket.AF_INET


class Server:
    """A TCP listener on `address`:`port` (0: any free port). Live: accepts and holds every
    connection. Black hole: never accepts, and its queue is filled at once, so that the kernel
    drops every further SYN and a connect to it gets no answer at all."""

    def __init__(self, address, port=0, black_hole=False):
        self.sock = socket.socket(family_of(address))
        if ':' in address:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        # A hole may take the place of a listener whose connections are still open.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.address = address
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._held = []
        self._lock = threading.Lock()
        if black_hole:
            self.sock.listen(0)
            self._fill()
        else:
            self.sock.listen(16)
            threading.Thread(target=self._serve, daemon=True).start()

    def _fill(self):
        for _ in range(4):
            c = socket.socket(family_of(self.address))
            c.setblocking(False)
            c.connect_ex((self.address, self.port))
            self._held.append(c)
        # The proof that it is a hole: a further connect gets no answer in a second.
        probe = socket.socket(family_of(self.address))
        probe.settimeout(1.0)
        try:
            probe.connect((self.address, self.port))
            raise AssertionError('the black hole at %s answered' % self.address)
        except socket.timeout:
            pass
        finally:
            probe.close()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
                self._held.append(c)

    def stop_listening(self):
        # A thread blocked in accept holds the socket open past close; shutdown wakes it.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def close(self):
        self.stop_listening()
        with self._lock:
            for c in self._held:
                c.close()


class Addresses(bbkit.Case):

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which('unshare'):
            raise unittest.SkipTest('a private hosts file needs root and unshare')

    # -- fixtures ---------------------------------------------------------------------------

    def servers(self, *layout):
        """Servers on one port: `layout` is (address, black_hole) pairs; the first one picks a
        free port and the others take the same one (tried again on a clash)."""
        for _ in range(20):
            made = []
            try:
                for address, hole in layout:
                    made.append(Server(address, made[0].port if made else 0, hole))
            except OSError as e:
                for s in made:
                    s.close()
                if e.errno == errno.EADDRINUSE:
                    continue
                raise
            for s in made:
                self.addCleanup(s.close)
            self.port_texts.add(str(made[0].port))
            return made
        self.fail('no port free on every address')

    def namespace(self, hosts, gai=None):
        """The command prefix of a run whose resolver sees only these hosts lines (and, with
        `gai`, this address-selection table): files only, no DNS."""
        d = self.fresh_dir('resolver')
        files = {'hosts': '127.0.0.1 localhost\n' + ''.join('%s %s\n' % h for h in hosts),
                 'nsswitch.conf': 'hosts: files\n'}
        if gai is not None:
            files['gai.conf'] = gai
        mounts = []
        for name, text in files.items():
            path = os.path.join(d, name)
            with open(path, 'w') as f:
                f.write(text)
            mounts.append('mount --bind %s /etc/%s' % (path, name))
        return ['unshare', '-m', 'sh', '-c', ' && '.join(mounts) + ' && exec "$@"', 'sh']

    def run_target(self, host, port, hosts=(), gai=None, label=None, timeout=60.0, **kw):
        """One run through the host stand-in that asks for this target, to its end; the Run and
        the time from start to "reply: ok" (None without one)."""
        url = self.url('usr-addr', 'pw-addr-7', host, port)
        v = self.serve([url], prefix=self.namespace(hosts, gai), temp=self.fresh_dir('temp'),
                       **kw)
        reply = None
        try:
            v.expect('reply-sent', timeout)
        except AssertionError:
            pass
        else:
            reply = self.reply_ms(v)
            v.send('close')  # the host ends the forwarding
        r = self.finish(v, timeout)
        print('\n%s [%s]: start to "reply: ok" %s' % (
            label or host, 'quillet.exe under wine' if self.windows else 'native',
            '%d ms' % reply if reply is not None else 'never (exit %d)' % r.code), flush=True)
        return r, reply

    def reply_ms(self, v):
        """Milliseconds from the start line to "reply: ok", once it is in the run's log."""
        deadline = time.monotonic() + 10
        while True:
            log = v.log(strict=False)
            stamps = {l.message: bbkit.stamp_ms(l) for l in log}
            if START in stamps and REPLY_OK in stamps:
                return stamps[REPLY_OK] - stamps[START]
            if time.monotonic() > deadline:
                self.fail('no "reply: ok" in:\n  %s' % '\n  '.join(l.message for l in log))
            time.sleep(0.05)

    def one(self, pattern, messages):
        found = [pattern.fullmatch(m) for m in messages]
        found = [f for f in found if f]
        self.assertEqual(len(found), 1, (pattern.pattern, messages))
        return [int(g) for g in found[0].groups()]

    def assertServed(self, r, reply, addresses, attempt, live, within_ms):
        """Connected to the live server on that attempt, the reply within `within_ms`."""
        self.assertEqual(r.code, 0, r.messages)
        self.assertEqual(self.one(CONNECTING, r.messages), [addresses])
        got_attempt, took = self.one(CONNECTED, r.messages)
        self.assertEqual(got_attempt, attempt, r.messages)
        self.assertInOrder(r.messages, [START, CONNECTING, CONNECTED, REPLY_OK,
                                        PIPE_CLOSED])
        self.assertEqual(bbkit.settled(lambda: live.accepted, 1), 1)
        self.assertIsNotNone(reply)
        self.assertLess(reply, within_ms)
        return took

    # -- cases ------------------------------------------------------------------------------

    def test_ipv6_literal(self):
        live, = self.servers(('::1', False))
        r, reply = self.run_target('::1', live.port, label='[::1]')
        self.assertServed(r, reply, 1, 1, live, 5000)

    def test_ipv6_only_name(self):
        live, = self.servers(('::1', False))
        r, reply = self.run_target('v6only.quillet.test', live.port,
                                   [('::1', 'v6only.quillet.test')])
        self.assertServed(r, reply, 1, 1, live, 5000)

    def test_first_address_dead_the_next_answers(self):
        """One attempt per address, 250 ms apart: the second starts while the first is still
        waiting for its SYN's answer, and it wins well before any connect time-out."""
        cases = [
            # (label, hosts, gai table, layout: (address, black hole))
            ('IPv4 dead, second IPv4 alive',
             [('127.0.0.2', 'rr.quillet.test'), ('127.0.0.3', 'rr.quillet.test')], None,
             [('127.0.0.3', False), ('127.0.0.2', True)]),
            ('IPv4 dead, IPv6 alive',
             [('127.0.0.2', 'mixed.quillet.test'), ('::1', 'mixed.quillet.test')], IPV4_FIRST,
             [('::1', False), ('127.0.0.2', True)]),
            ('IPv6 dead, IPv4 alive',
             [('::1', 'mixed.quillet.test'), ('127.0.0.3', 'mixed.quillet.test')], None,
             [('127.0.0.3', False), ('::1', True)]),
            # Resolved as 127.0.0.2, 127.0.0.4, ::1: the families take turns, so the IPv6
            # address is the second attempt, not the third.
            ('two IPv4 dead, then IPv6 alive',
             [('127.0.0.2', 'three.quillet.test'), ('127.0.0.4', 'three.quillet.test'),
              ('::1', 'three.quillet.test')], IPV4_FIRST,
             [('::1', False), ('127.0.0.2', True), ('127.0.0.4', True)]),
        ]
        for label, hosts, gai, layout in cases:
            with self.subTest(label):
                live = self.servers(*layout)[0]
                r, reply = self.run_target(hosts[0][1], live.port, hosts, gai, label)
                took = self.assertServed(r, reply, len(hosts), 2, live, 3000)
                # The second attempt waited its 250 ms while the first was under way.
                self.assertGreaterEqual(reply, 250)
                # The winning attempt began about 250 ms after the first, and was quick.
                self.assertLess(took, 1000)

    def test_every_address_dead(self):
        hole4, hole6 = self.servers(('127.0.0.2', True), ('::1', True))
        hosts = [('127.0.0.2', 'dead.quillet.test'), ('::1', 'dead.quillet.test')]
        t0 = time.monotonic()
        r, reply = self.run_target('dead.quillet.test', hole4.port, hosts, label='all dead')
        took = time.monotonic() - t0
        print('all dead: quillet exit %d after %.1f s' % (r.code, took), flush=True)
        self.assertEqual(r.code, 11)
        self.assertIsNone(reply)
        code, attempt, _ = self.one(FAILED, r.messages)
        self.assertEqual((code, attempt), (10060, 2))
        self.assertInOrder(r.messages, [START, CONNECTING, FAILED, exit_line(11)])
        self.assertEqual([m for m in r.messages if 'retrying' in m], [],
                         'no retry of a target with several addresses')
        # Bounded by the dial's limit, not by the kernel's two minutes.
        self.assertGreaterEqual(took, DIAL_LIMIT_S - 1)
        self.assertLess(took, DIAL_LIMIT_S + 15)

    def test_sockets_that_cannot_be_made(self):
        """A socket that cannot be made is one failed attempt while other addresses are left;
        only when no attempt had one does the dial end with exit 10."""
        if self.windows:
            raise unittest.SkipTest('planted faults run natively')
        hosts = [('127.0.0.2', 'rr.quillet.test'), ('127.0.0.3', 'rr.quillet.test')]
        cases = [
            # (plan: the listener is socket 1, (exit code, message))
            ('tcp_socket#2=fail', 0, CONNECTED),
            ('tcp_socket#2=fail;tcp_socket#3=fail', 10, 'upstream socket failed'),
        ]
        for plan, code, message in cases:
            with self.subTest(plan):
                live, other = self.servers(('127.0.0.3', False), ('127.0.0.2', False))
                r, _ = self.run_target('rr.quillet.test', live.port, hosts, label=plan,
                                       program='quillet_fi', faults=plan)
                self.assertEqual(r.code, code, r.messages)
                self.assertInOrder(r.messages, [START, CONNECTING, message])
                if code == 0:
                    self.assertEqual(self.one(CONNECTED, r.messages)[0], 2)
                    self.assertEqual(bbkit.settled(lambda: live.accepted, 1), 1)
                self.assertEqual(other.accepted, 0)

    def test_internationalised_name(self):
        live, = self.servers(('127.0.0.3', False))
        r, reply = self.run_target('b\u00fccher.example', live.port,
                                   [('127.0.0.3', 'xn--bcher-kva.example')])
        self.assertServed(r, reply, 1, 1, live, 5000)

    def test_name_without_address(self):
        r, reply = self.run_target('nothing.quillet.test', 22,
                                   [('127.0.0.3', 'something.quillet.test')])
        self.assertEqual(r.code, 9)
        self.assertIsNone(reply)
        self.assertInOrder(r.messages, [START, 'getaddrinfo failed', exit_line(9)])
        self.assertFalse(any(m.startswith('pre-upstream') for m in r.messages))

    def test_redial_after_the_first_address_died(self):
        """The first dial reaches 127.0.0.2; it then becomes a black hole. The first client is
        relayed to the held connection; the second one's re-dial goes past the hole to
        127.0.0.3."""
        first, second = self.servers(('127.0.0.2', False), ('127.0.0.3', False))
        hosts = [('127.0.0.2', 'rr.quillet.test'), ('127.0.0.3', 'rr.quillet.test')]
        url = self.url('usr-redial', 'pw-redial-2', 'rr.quillet.test', first.port)
        v = self.serve([url], prefix=self.namespace(hosts), temp=self.fresh_dir('temp'))
        port = int(v.expect('local-port'))
        nonce = bytes.fromhex(v.expect('nonce'))
        v.expect('reply-sent')
        self.assertEqual(bbkit.settled(lambda: first.accepted, 1), 1)
        first.stop_listening()  # the held connection stays up for the first client
        hole = Server('127.0.0.2', first.port, black_hole=True)
        self.addCleanup(hole.close)

        for n in (1, 2):
            with socket.create_connection(('127.0.0.1', port), timeout=10) as c:
                c.sendall(nonce)
                c.sendall(b'client %d\n' % n)
                # The relay is up once its upstream is: then end this client.
                deadline = time.monotonic() + 10
                while sum(m.endswith('accepted \u2014 relaying')
                          for m in v.messages(strict=False)) < n:
                    self.assertLess(time.monotonic(), deadline, v.messages(strict=False))
                    time.sleep(0.05)
            done = RELAY_DONE
            deadline = time.monotonic() + 10
            while v.messages(strict=False).count(done) < n:
                self.assertLess(time.monotonic(), deadline, v.messages(strict=False))
                time.sleep(0.05)
        self.assertEqual(bbkit.settled(lambda: second.accepted, 1), 1)
        v.send('close')
        r = self.finish(v)
        self.assertEqual(r.code, 0)
        self.assertInOrder(r.messages, [CONNECTED, REPLY_OK,
                                        ACCEPTED,
                                        RELAY_DONE,
                                        're-dial connected', 'reconnect accepted \u2014 relaying',
                                        RELAY_DONE])
        self.assertEqual(self.one(CONNECTED, r.messages)[0], 1)


if __name__ == '__main__':
    bbkit.main()
