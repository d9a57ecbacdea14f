"""Admission of local clients by the nonce, against the real listener after "reply: ok"."""

import re
import time

import serving
from quillet_tests.logs import ACCEPTED, PIPE_BYE, PIPE_CLOSED

REJECTED = re.compile(r'local peer rejected \(.*\)')


class Admission(serving.ServingCase):

    def test_rejections_then_a_split_proof_on_the_held_upstream(self):
        run = self.start()
        run.served()
        proof = run.proof
        cases = [
            # (what the client does, its writes, then, the reason logged)
            ('one bit off in the first byte', [bytes([proof[0] ^ 0x01]) + proof[1:]], None,
             'mismatch'),
            ('one bit off in the last byte', [proof[:-1] + bytes([proof[-1] ^ 0x80])], None,
             'mismatch'),
            ('the 64-character hex text', [run.nonce.encode()], None, 'mismatch'),
            ('10 bytes, then close', [proof[:10]], 'close', 'eof'),
            ('31 bytes, then silence', [proof[:31]], None, 'timeout'),
            ('nothing at all', [], None, 'timeout'),
        ]
        for n, (name, writes, then, reason) in enumerate(cases, 1):
            with self.subTest(name):
                c = run.client(proof=False)
                for w in writes:
                    c.send(w)
                if then == 'close':
                    c.shutdown_write()
                data, how = c.wait_end(timeout=8)
                elapsed = time.monotonic() - c.connected_at
                c.close()
                line = run.wait_log(REJECTED, count=n)
                self.assertEqual(line.message, 'local peer rejected (%s)' % reason)
                self.assertEqual(data, b'', 'a rejected client is sent nothing')
                self.assertIn(how, ('eof', 'reset'), 'the connection is closed')
                if reason == 'timeout':
                    self.assertGreaterEqual(elapsed, 2.9)
                    self.assertLess(elapsed, 3.7)
                else:
                    self.assertLess(elapsed, 1.0, 'rejected without waiting')

        # The first upstream connection is still held: a proof in two writes (1 + 31 bytes)
        # is admitted and relayed to it, without a re-dial.
        c = run.client(proof=False)
        c.send(proof[:1])
        time.sleep(0.2)
        c.send(proof[1:])
        c.send(b'first words')
        conns = run.up.wait_conns(1)
        self.assertEqual(conns[0].wait_bytes(11), b'first words')
        run.wait_log(ACCEPTED)
        c.close()
        run.wait_log('relay done — waiting for reconnect')
        self.assertEqual(len(run.up.conns), 1, 'no second upstream connection')
        self.assertFalse([m for m in run.messages() if m.startswith('re-dial')])
        run.v.send('bye')
        messages = run.finish(0, last=PIPE_BYE)
        self.assertEqual(messages.count(ACCEPTED), 1)

    def test_proof_and_identification_line_in_one_write(self):
        run = self.start()
        run.served()
        c = run.client(extra=b'SSH-2.0-test\r\n')
        conn = run.up.wait_conns(1)[0]
        self.assertEqual(conn.wait_bytes(14), b'SSH-2.0-test\r\n')
        c.send(b'next')
        self.assertEqual(conn.wait_bytes(18), b'SSH-2.0-test\r\nnext')
        run.wait_log(ACCEPTED)
        c.close()
        run.wait_log('relay done — waiting for reconnect')
        run.v.send('close')
        run.finish(0, last=PIPE_CLOSED)

    def test_proof_time_counts_from_accept_not_from_connect(self):
        # A client that connects while a relay runs waits in the listen queue; its 3000 ms
        # begin when accept returns it, so a proof sent 4 s after its connect still counts.
        run = self.start()
        run.served()
        first = run.client()
        conn = run.up.wait_conns(1)[0]
        first.send(b'x')
        conn.wait_bytes(1)
        waiting = run.client(proof=False)
        time.sleep(4.0)
        self.assertEqual(run.count(REJECTED), 0)
        first.close()
        run.wait_log('relay done — waiting for reconnect')
        waiting.send(run.proof + b'late')
        run.wait_log('reconnect accepted — relaying')
        self.assertEqual(run.up.wait_conns(2)[1].wait_bytes(4), b'late')
        waiting.close()
        run.wait_log('relay done — waiting for reconnect', count=2)
        run.v.send('bye')
        messages = run.finish(0, last=PIPE_BYE)
        self.assertFalse([m for m in messages if REJECTED.fullmatch(m)])


if __name__ == '__main__':
    serving.main()
