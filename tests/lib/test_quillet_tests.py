"""The shared test library's own checks: a helper that passes everything would make every suite's
assertions empty, so each check here also shows the helper failing where it must."""

import collections
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quillet_tests import fi, logs  # noqa: E402

Line = collections.namedtuple('Line', 'stamp')


class Logs(unittest.TestCase):
    def test_matches_whole_messages(self):
        for expected, message, want in [
                ('reply: ok', 'reply: ok', True),
                ('reply: ok', 'reply: ok ', False),
                ('reply', 'reply: ok', False),
                (re.compile(r'reply: \w+'), 'reply: ok', True),
                (re.compile(r'reply'), 'reply: ok', False),  # a pattern matches the whole line
                (logs.exit_line(3), 'exit code=3 (+12ms)', True),
                (logs.exit_line(3), 'exit code=13 (+12ms)', False)]:
            with self.subTest(expected=logs.shown(expected), message=message):
                self.assertEqual(logs.matches(expected, message), want)

    def test_in_order(self):
        log = ['a', 'b', 'c', 'b']
        for expected, missing in [
                (['a', 'c'], None),
                (['b', 'b'], None),
                (['a', re.compile('[bc]'), 'b'], None),
                (['c', 'a'], 'a'),
                (['b', 'b', 'b'], 'b'),
                (['d'], 'd')]:
            with self.subTest(expected=expected):
                self.assertEqual(logs.missing_in_order(expected, log), missing)
                if missing is None:
                    logs.assert_in_order(self, expected, log)
                else:
                    with self.assertRaises(AssertionError):
                        logs.assert_in_order(self, expected, log)

    def test_exact_messages(self):
        logs.assert_messages(self, ['a', re.compile('b+')], ['a', 'bbb'])
        for got in (['a'], ['a', 'bbb', 'c'], ['a', 'c']):
            with self.subTest(got=got), self.assertRaises(AssertionError):
                logs.assert_messages(self, ['a', re.compile('b+')], got)

    def test_formats(self):
        connected = logs.message_pattern(logs.CONNECTED)
        self.assertTrue(connected.fullmatch('upstream connected (attempt 1, +250ms)'))
        self.assertFalse(connected.fullmatch('upstream connected (attempt 1, +ms)'))
        self.assertFalse(connected.fullmatch('upstream connected (attempt 1, +-5ms)'))
        watch = logs.message_pattern(logs.PRE_UPSTREAM)
        self.assertTrue(watch.fullmatch('pre-upstream +3ms (pipe tries=1, watch=ready)'))
        self.assertFalse(watch.fullmatch('pre-upstream +3ms (pipe tries=1, watch=a b)'))

    def test_stamp_differences_are_exact(self):
        for a, b, ms in [('2024-01-01 00:00:00.999', '2024-01-01 00:00:01.000', 1),
                         ('2024-02-28 23:59:59.750', '2024-03-01 00:00:00.000', 86400250),
                         ('2024-03-31 01:59:59.000', '2024-03-31 03:00:00.000', 3601000)]:
            with self.subTest(a=a, b=b):
                self.assertEqual(logs.stamp_ms(Line(b)) - logs.stamp_ms(Line(a)), ms)


class FaultBuild(unittest.TestCase):
    def write(self, text):
        f = tempfile.NamedTemporaryFile('w', delete=False)
        self.addCleanup(os.unlink, f.name)
        f.write(text)
        f.close()
        return f.name

    def test_environment(self):
        env = fi.fi_env(['bind=fail', 'listen=fail'], '/t/trace', ['pw-1', 'tok'], '/t/report')
        self.assertEqual(env, {'QUILLET_FAULTS': 'bind=fail;listen=fail',
                               'QUILLET_FI_TRACE': '/t/trace',
                               'QUILLET_FI_SCAN': '1-wp,kot',
                               'QUILLET_FI_REPORT': '/t/report'})
        self.assertEqual(fi.fi_env('bind=fail'), {'QUILLET_FAULTS': 'bind=fail'})
        self.assertEqual(fi.fi_env(), {})

    def test_scan_report(self):
        path = self.write('scan early needle=1 hits=0\nscan early needle=2 hits=3\n'
                          'hit early 2 stack+0x10 ab cd\nscan late needle=1 hits=1\n'
                          'hit late 1 heap+0x8 ef\nnoise\n')
        report = fi.read_scan(path)
        self.assertEqual(report.hits, {'early': {1: 0, 2: 3}, 'late': {1: 1}})
        self.assertEqual(report.pairs(), {('early', 1): 0, ('early', 2): 3, ('late', 1): 1})
        self.assertEqual(report.lines('late'), 'hit late 1 heap+0x8 ef')
        self.assertEqual(report.lines(), 'hit early 2 stack+0x10 ab cd\nhit late 1 heap+0x8 ef')
        self.assertEqual(report.lines('none'), '(no hit lines of none)')
        self.assertEqual(fi.read_scan(path + '-missing'), fi.ScanReport({}, []))

    def test_trace_and_failure_tail(self):
        path = self.write('log_open\nwrite\nclose_handle\nbind fail\n\nlog_open\nwrite\n'
                          'close_handle\nclosesocket\nfreeaddrinfo\nlog_open\nwrite\n'
                          'close_handle\n')
        ops = fi.read_trace(path)
        self.assertEqual(ops[3], 'bind fail')
        self.assertEqual(len(ops), 12)
        self.assertEqual(fi.log_calls(ops), [(0, 2), (4, 6), (9, 11)])
        self.assertEqual(fi.die_releases(ops), ['closesocket', 'freeaddrinfo'])
        with self.assertRaises(AssertionError):
            fi.die_releases(ops[:3])
        self.assertEqual(fi.read_trace(path + '-missing'), [])


if __name__ == '__main__':
    unittest.main()
