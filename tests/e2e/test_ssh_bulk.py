"""A heavy ssh session through quillet: 64 MiB each way at the same time, byte-exact at both
ends."""

import hashlib
import os
import shlex
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SIZE = 64 * 1024 * 1024
CHUNK = 1024 * 1024


def file_digest(path):
    h = hashlib.sha256()
    size = 0
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(CHUNK), b''):
            h.update(block)
            size += len(block)
    return size, h.hexdigest()


class Bulk(harness.TestCase):

    def test_64_mib_each_way_at_once(self):
        f = self.forwarding().ready()
        sent_path = self.sandbox.path('remote-sent.bin')
        received_path = self.sandbox.path('remote-received.bin')
        # The sender runs in the background (it reads nothing); cat stays in the foreground,
        # where it reads the session's standard input, and stores what arrives.
        remote = ('head -c %d /dev/urandom | tee %s & cat > %s; wait'
                  % (SIZE, shlex.quote(sent_path), shlex.quote(received_path)))
        ssh = f.ssh_popen(remote)

        local_sent = hashlib.sha256()
        errors = []

        def feed():
            try:
                for _ in range(SIZE // CHUNK):
                    block = os.urandom(CHUNK)
                    local_sent.update(block)
                    ssh.stdin.write(block)
                ssh.stdin.close()
            except OSError as e:
                errors.append(e)

        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        local_received = hashlib.sha256()
        received = 0
        for block in iter(lambda: ssh.stdout.read1(CHUNK), b''):
            local_received.update(block)
            received += len(block)
        writer.join(120)
        r = f.ssh_finish(ssh, timeout=60)

        self.assertEqual(errors, [])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(received, SIZE)
        self.assertEqual(file_digest(sent_path), (SIZE, local_received.hexdigest()))
        self.assertEqual(file_digest(received_path), (SIZE, local_sent.hexdigest()))

        f.wait_log('relay done \u2014 waiting for reconnect')
        f.varnel.send('close')
        self.assertEqual(f.varnel.finish(), 0)


if __name__ == '__main__':
    harness.main()
