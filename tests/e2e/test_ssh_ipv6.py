"""A real SSH session through quillet to an sshd that listens on the IPv6 loopback only: the
target is the literal [::1], and nothing answers on 127.0.0.1 at that port."""

import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_ssh_session import (ACCEPTED, CONNECTED, CONNECTING, FALLBACK,  # noqa: E402
                              PIPE_CLOSED, PRE_UPSTREAM, RELAY_DONE, REPLY_OK, SENT, START)


class Ipv6Only(harness.TestCase):

    def test_session_to_an_ipv6_only_sshd(self):
        sshd = self.sshd(listen='::1')
        # The server really is IPv6 only: the same port on IPv4 loopback is closed.
        with socket.socket() as probe:
            self.assertNotEqual(probe.connect_ex(('127.0.0.1', sshd.port)), 0)
        f = self.forwarding(sshd=sshd).ready()
        self.assertEqual(f.request['realHost'], '::1')
        self.assertEqual(f.request['realPort'], sshd.port)

        r = f.ssh('echo over IPv6; echo $SSH_CLIENT')
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[0], 'over IPv6')
        # sshd saw its client (quillet's upstream socket) come from ::1.
        self.assertEqual(lines[1].split()[0], '::1')

        f.wait_log(RELAY_DONE)
        f.varnel.send('close')
        self.assertEqual(f.varnel.finish(), 0)
        f.assert_messages([START, FALLBACK, PRE_UPSTREAM, CONNECTING, CONNECTED, SENT, REPLY_OK,
                           ACCEPTED, RELAY_DONE, PIPE_CLOSED])


if __name__ == '__main__':
    harness.main()
