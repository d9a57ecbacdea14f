"""The advert file as the program reads it from APPDATA: what it takes and what it refuses.

An accepted advert leads to the pipe it names. Here that pipe is a socket of this test process,
which is not the host application: a run that reached it ends with 14, after a connection the
socket counted. A refused advert ends with 12 before any pipe is opened."""

import json
import os
import re
import time

import bbkit
from quillet_tests.logs import ADVERT_FAILED, FALLBACK, PEER_REFUSED, SENT, START, exit_line

TOKEN = 'tok-advert-55'


def escaped(text):
    """The body of a JSON string for `text` (slashes left as they are)."""
    return json.dumps(text)[1:-1]


def padded_to(close_at, pipe, token='tk'):
    """An advert whose "token" value closes at byte index `close_at` (a padding member first)."""
    head = '{"pad":"'
    tail = '","pipe":"%s","token":"%s"}' % (escaped(pipe), token)
    pad = close_at - len(head) - (len(tail) - 2)
    text = head + 'x' * pad + tail
    assert text.rindex('"') == close_at, (text.rindex('"'), close_at)
    return text


class Advert(bbkit.Case):

    def setUp(self):
        super().setUp()
        self.secret(TOKEN)
        self.pipe_path = self.sandbox.path('ctl')
        self.secret(self.pipe_path)
        self.pipe = bbkit.UnixPipe(self.pipe_path)
        self.addCleanup(self.pipe.close)
        self.url_ = self.url('usr-adv', 'pw-adv-8', 'host-adv')

    def run_with(self, name, content):
        """One run with this advert content (bytes or text; None: no file); (run, connections)."""
        appdata = self.fresh_dir('appdata-' + name)
        if content is not None:
            os.makedirs(os.path.join(appdata, 'Varnel'))
            with open(os.path.join(appdata, 'Varnel', 'quillet.json'), 'wb') as f:
                f.write(content.encode() if isinstance(content, str) else content)
        before = self.pipe.connections
        r = self.run_fi([self.url_], appdata=appdata, temp=self.fresh_dir('temp-' + name))
        if r.code == 12:
            return r, self.pipe.connections - before
        return r, bbkit.settled(lambda: self.pipe.connections - before, 1)

    def test_refused(self):
        p = escaped(self.pipe_path)
        good = '{"pipe":"%s","token":"%s"}' % (p, TOKEN)
        cases = [
            ('no file', None),
            ('empty file', ''),
            ('pipe member missing', '{"token":"%s"}' % TOKEN),
            ('pipe is a number, a string pipe follows',
             '{"pipe": 42, "token":"%s", "pipe":"%s"}' % (TOKEN, p)),
            ('token escape beyond 0x7F', '{"pipe":"%s","token":"tok\\u00e9"}' % p),
            ('pipe escape beyond 0x7F', '{"pipe":"%s\\u00e9","token":"%s"}' % (p, TOKEN)),
            ('surrogate pair', '{"pipe":"%s","token":"t\\ud83d\\ude00"}' % p),
            ('unknown escape', '{"pipe":"%s","token":"t\\x41"}' % p),
            ('empty token', '{"pipe":"%s","token":""}' % p),
            ('empty pipe', '{"pipe":"","token":"%s"}' % TOKEN),
            ('token of 128 bytes', '{"pipe":"%s","token":"%s"}' % (p, 't' * 128)),
            ('UTF-16 with byte-order mark', good.encode('utf-16')),
            ('UTF-16 without byte-order mark', good.encode('utf-16-le')),
            ('member closes at byte 2047', padded_to(2047, self.pipe_path)),
            ('NUL before the members', b'{"x":"\0",' + good[1:].encode()),
        ]
        for name, content in cases:
            with self.subTest(name):
                r, connections = self.run_with(re.sub(r'\W', '_', name), content)
                self.assertEqual(r.code, 12)
                self.assertMessages(r.messages, [START, ADVERT_FAILED, exit_line(12)])
                self.assertNotIn('pipe_open', [bbkit.op_name(o) for o in r.trace])
        time.sleep(0.2)
        self.assertEqual(self.pipe.connections, 0)

    def test_pipe_name_the_system_refuses(self):
        # A good advert whose pipe name the system's rule refuses (on Windows anything but a
        # local pipe): unusable, and nothing is opened.
        appdata = self.fresh_dir('appdata-rule')
        os.makedirs(os.path.join(appdata, 'Varnel'))
        with open(os.path.join(appdata, 'Varnel', 'quillet.json'), 'w') as f:
            f.write('{"pipe":"%s","token":"%s"}' % (escaped(self.pipe_path), TOKEN))
        r = self.run_fi([self.url_], appdata=appdata, temp=self.fresh_dir('temp-rule'),
                        faults='pipe_name_usable#1=fail')
        self.assertEqual(r.code, 12)
        self.assertMessages(r.messages, [START, ADVERT_FAILED, exit_line(12)])
        ops = [bbkit.op_name(o) for o in r.trace]
        self.assertIn('pipe_name_usable fail', r.trace)
        self.assertNotIn('pipe_open', ops)
        self.assertEqual(self.pipe.connections, 0)

    def test_appdata_unset(self):
        r = self.run_fi([self.url_], appdata=False)
        self.assertEqual(r.code, 12)
        self.assertMessages(r.messages, [START, ADVERT_FAILED, exit_line(12)])
        self.assertNotIn('pipe_open', [bbkit.op_name(o) for o in r.trace])

    def test_accepted(self):
        p = escaped(self.pipe_path)
        slashed = p.replace('/', '\\/')
        cases = [
            ('plain', '{"pipe":"%s","token":"%s"}' % (p, TOKEN)),
            ('reordered, pretty-printed, other members between',
             '{\r\n\t"token" :\t"%s",\n  "version": 3,\n  "list": [1, "two", {"x": null}],\n'
             '  "flag" : true ,\n  "pipe"\n :\n "%s"\n}\n' % (TOKEN, p)),
            ('escaped slashes in the pipe path', '{"pipe":"%s","token":"%s"}' % (slashed, TOKEN)),
            ('ASCII u escapes and raw UTF-8 in the token',
             '{"pipe":"%s","token":"t\\u006fk-\u00e9\\u007f"}' % p),
            ('byte-order mark first', '\ufeff{"pipe":"%s","token":"%s"}' % (p, TOKEN)),
            ('token of 127 bytes', '{"pipe":"%s","token":"%s"}' % (p, 't' * 127)),
            ('member closes at byte 2046', padded_to(2046, self.pipe_path)),
            ('members first, then 4000 more bytes',
             '{"pipe":"%s","token":"%s","pad":"%s"}' % (p, TOKEN, 'x' * 4000)),
        ]
        for name, content in cases:
            with self.subTest(name):
                r, connections = self.run_with(re.sub(r'\W', '_', name), content)
                self.assertEqual(r.code, 14)
                self.assertMessages(r.messages, [START, FALLBACK, PEER_REFUSED, exit_line(14)])
                self.assertEqual(connections, 1)
        # Nothing was written to a pipe whose server failed the check.
        self.assertEqual(self.pipe.received, b'')


class AdvertThroughHost(bbkit.Case):
    """The host's own advert, pretty-printed and reordered: the token reaches the request as the
    host wrote it (the host checks it), and the run goes on to the upstream."""

    def test_reordered_template(self):
        token = 'tk-\\/A\\u0042-\u00e9'  # as written in the file; decodes to 'tk-/AB-é'
        self.secret('tk-/AB-\u00e9')
        template = ('{\n  "token": "{token}",\n  "schema": {"v": [1, 2]},\n  "note": "x",\n'
                    '  "pipe" : "{pipe}"\n}\n')
        up = self.upstream()
        v = self.serve([self.url('usr-tpl', 'pw-tpl-6', '127.0.0.1', up.port)],
                       advert_template=template, token=token, reply='close')
        self.assertEqual(v.expect('request'), 'ok')
        r = self.finish(v)
        self.assertEqual(r.code, 19)
        self.assertEqual(bbkit.settled(lambda: up.accepted, 1), 1)
        self.assertInOrder(r.messages, [START, FALLBACK, SENT, exit_line(19)])


if __name__ == '__main__':
    bbkit.main()
