"""Reconnections through one quillet run with real OpenSSH: every later session gets a fresh
upstream connection, and a stranger with a wrong nonce is turned away without disturbing the
host's own sessions."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

from test_ssh_session import (ACCEPTED, PIPE_CLOSED, RELAY_DONE, SETUP,  # noqa: E402
                              read_line)

REDIALED = 're-dial connected'
RECONNECTED = 'reconnect accepted \u2014 relaying'
MISMATCH = 'local peer rejected (mismatch)'

# The remote side names the client end of its connection (quillet's upstream socket), then
# echoes its input.
ECHO = 'echo "$SSH_CONNECTION"; exec cat'


class Reconnect(harness.TestCase):

    def echo_session(self, f, payload):
        """One ssh session through quillet; the client port sshd saw."""
        r = f.ssh(ECHO, input=payload)
        self.assertEqual(r.returncode, 0, r.stderr)
        first, _, echoed = r.stdout.partition(b'\n')
        self.assertEqual(echoed, payload, 'session data not byte-exact')
        client_ip, client_port, server_ip, server_port = first.decode().split()
        self.assertEqual((client_ip, server_port), ('127.0.0.1', str(f.sshd.port)))
        return int(client_port)

    def test_three_reconnections_each_on_a_fresh_upstream_connection(self):
        f = self.forwarding().ready()
        client_ports = []
        for n in range(1, 5):
            client_ports.append(self.echo_session(f, os.urandom(256 * 1024 + n)))
            f.wait_log(RELAY_DONE, count=n)
        # Four sessions, four upstream connections.
        self.assertEqual(len(set(client_ports)), 4, client_ports)

        f.varnel.send('close')
        self.assertEqual(f.varnel.finish(), 0)
        f.assert_messages(SETUP + [ACCEPTED, RELAY_DONE] +
                          [REDIALED, RECONNECTED, RELAY_DONE] * 3 + [PIPE_CLOSED])

    def test_wrong_nonce_during_a_relay_is_rejected_after_it(self):
        f = self.forwarding().ready()
        ssh = f.ssh_popen('echo started; exec cat')
        self.assertEqual(read_line(ssh, 20), b'started\n', f.varnel.describe())

        # A stranger arrives during the relay with a nonce that differs in one bit: it waits
        # in the listen queue, unanswered, until the relay is over.
        wrong = bytearray.fromhex(f.nonce)
        wrong[-1] ^= 0x01
        stranger = socket.create_connection(('127.0.0.1', f.port), timeout=10)
        self.addCleanup(stranger.close)
        stranger.sendall(bytes(wrong))
        stranger.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            stranger.recv(1)
        self.assertNotIn(MISMATCH, f.messages())

        r = f.ssh_finish(ssh, input=b'', timeout=20)  # end of input ends the first session
        self.assertEqual((r.returncode, r.stdout), (0, b''), r.stderr)
        f.wait_log(MISMATCH)
        stranger.settimeout(10)
        try:
            self.assertEqual(stranger.recv(1), b'', 'the stranger was sent something')
        except ConnectionResetError:
            pass

        # The host's own reconnection still gets in.
        self.echo_session(f, os.urandom(64 * 1024))
        f.wait_log(RELAY_DONE, count=2)
        f.varnel.send('close')
        self.assertEqual(f.varnel.finish(), 0)
        f.assert_messages(SETUP + [ACCEPTED, RELAY_DONE, MISMATCH, REDIALED, RECONNECTED,
                                   RELAY_DONE, PIPE_CLOSED])


if __name__ == '__main__':
    harness.main()
