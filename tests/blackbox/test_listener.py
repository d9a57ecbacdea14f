"""The listener's failures through injected faults, and what the failure tail releases."""

import bbkit
from quillet_tests.logs import START, exit_line


class ListenerFailures(bbkit.Case):

    def test_each_step(self):
        url = self.url('usr-lsn', 'pw-lsn-2', 'host-lsn')
        cases = [
            # (failing call, exit code, message, releases of the failure tail)
            ('tcp_socket#1', 6, 'listener socket failed', ['wsa_cleanup']),
            ('bind#1', 7, 'bind failed', ['closesocket', 'wsa_cleanup']),
            ('listen#1', 8, 'listen failed', ['closesocket', 'wsa_cleanup']),
            ('getsockname#1', 22, 'getsockname failed', ['closesocket', 'wsa_cleanup']),
        ]
        for call, code, message, released in cases:
            with self.subTest(call):
                r = self.run_fi([url], faults=call + '=fail', temp=self.fresh_dir(call[:-2]))
                self.assertEqual(r.code, code)
                self.assertMessages(r.messages, [START, message, exit_line(code)])
                self.assertIn(call.split('#')[0] + ' fail', r.trace)
                self.assertEqual(bbkit.die_releases(r.trace), released)
                if code == 6:
                    self.assertNotIn('closesocket', [bbkit.op_name(o) for o in r.trace])


if __name__ == '__main__':
    bbkit.main()
