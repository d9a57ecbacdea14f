"""One whole run with real OpenSSH: Varnel starts quillet, its ssh client logs in to a throwaway
sshd through quillet's loopback port, and the host ends the forwarding, either after the session
or in the middle of it."""

import os
import select
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

from quillet_tests.logs import (ACCEPTED, CONNECTED, CONNECTING, FALLBACK,  # noqa: E402,F401
                                PIPE_BYE, PIPE_CLOSED, PRE_UPSTREAM, RELAY_DONE, REPLY_OK,
                                SENT, START)

SETUP = [START, FALLBACK, PRE_UPSTREAM, CONNECTING, CONNECTED, SENT, REPLY_OK]


def read_line(proc, timeout):
    """One line of the process's standard output, or b'' when none came in time."""
    deadline = time.monotonic() + timeout
    line = b''
    fd = proc.stdout.fileno()
    while not line.endswith(b'\n'):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return b''
        chunk = os.read(fd, 1)
        if not chunk:
            return line
        line += chunk
    return line


class OneRun(harness.TestCase):

    def test_session_then_pipe_closed(self):
        f = self.forwarding().ready()

        # What the host was asked to do: the target, the credentials and the nonce of this run.
        self.assertEqual(f.varnel.seen('request'), ['ok'])
        self.assertEqual(f.request, {
            'token': f.token, 'action': 'open', 'localPort': f.port, 'realHost': '127.0.0.1',
            'realPort': f.sshd.port, 'username': f.sshd.user, 'password': f.password,
            'keep': 1, 'nonce': f.nonce})

        r = f.ssh('echo hello from $(hostname) via quillet; uname -a')
        self.assertEqual(r.returncode, 0, r.stderr)
        uname = subprocess.run(['uname', '-a'], stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(r.stdout, b'hello from %s via quillet\n%s'
                         % (socket.gethostname().encode(), uname))

        f.wait_log(RELAY_DONE)
        f.varnel.send('close')
        self.assertEqual(f.varnel.finish(), 0)
        f.assert_messages(SETUP + [ACCEPTED, RELAY_DONE, PIPE_CLOSED])
        pid = int(f.varnel.seen('quillet-pid')[0])
        self.assertEqual({line.pid for line in f.varnel.log()}, {pid})

    def end_during_relay(self, command, message):
        f = self.forwarding().ready()
        # The remote cat ends only when the connection goes: the relay runs until then.
        ssh = f.ssh_popen('echo started; exec cat')
        self.assertEqual(read_line(ssh, 20), b'started\n', f.varnel.describe())
        time.sleep(0.3)
        self.assertNotIn(RELAY_DONE, f.messages())

        f.varnel.send(command)
        self.assertEqual(f.varnel.quillet_exit(15), 0)
        f.assert_messages(SETUP + [ACCEPTED, message])
        # quillet's end took the relay with it: the client's connection is gone.
        r = f.ssh_finish(ssh, timeout=15)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(f.varnel.finish(), 0)

    def test_bye_during_relay(self):
        self.end_during_relay('bye', PIPE_BYE)

    def test_pipe_closed_during_relay(self):
        self.end_during_relay('close', PIPE_CLOSED)


if __name__ == '__main__':
    harness.main()
