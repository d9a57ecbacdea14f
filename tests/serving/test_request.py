"""The control request line, byte for byte, with a fixed nonce from the fault plan."""

import json

import serving
from quillet_tests.logs import ACCEPTED, PIPE_BYE

from serving import FIXED_NONCE, NONCE_HEX

KEYS = ['token', 'action', 'localPort', 'realHost', 'realPort', 'username', 'password', 'keep',
        'nonce']


def expected_line(token, local_port, host, real_port, user, password):
    """The request as it must be sent, from the JSON bodies of its texts."""
    return (b'{"token":"%s","action":"open","localPort":%d,"realHost":"%s","realPort":%d,'
            b'"username":"%s","password":"%s","keep":1,"nonce":"%s"}\n'
            % (token, local_port, host, real_port, user, password, NONCE_HEX.encode()))


class RequestLine(serving.ServingCase):

    def check_run(self, password=None, token_advert='plainToken42', token=b'plainToken42',
                  token_body=b'plainToken42', password_body=b''):
        """One run up to the request; returns the parsed members."""
        run = self.start(faults=[FIXED_NONCE], password=password, token=token_advert,
                         reply='close')
        line = run.request_line()
        self.assertEqual(run.v.expect('request'), 'ok', 'Varnel accepts the request')
        want = expected_line(token_body, run.port, b'127.0.0.1', run.up.port, b'tester',
                             password_body)
        self.assertEqual(line, want)
        self.assertEqual(line.count(b'\n'), 1, 'one physical line')
        self.assertNotIn(b'\r', line)
        members = json.loads(line, object_pairs_hook=list)
        self.assertEqual([k for k, _ in members], KEYS, 'nine members in their order')
        values = dict(members)
        self.assertEqual(values['token'].encode('utf-8', 'surrogateescape'), token)
        self.assertEqual(values['localPort'], run.port)
        self.assertEqual(values['realPort'], run.up.port)
        self.assertEqual(values['keep'], 1)
        self.assertEqual(values['nonce'], NONCE_HEX)
        run.finish(19, last='control request rejected or unanswered — abort')
        return values

    def test_passwords(self):
        cases = [
            # (what it holds, password in the URL or None for none, its JSON body)
            ('quotation mark, backslash, tab, 0x01', 'q"b\\s\tt\x01u',
             b'q\\"b\\\\s\\tt\\u0001u'),
            ('line feed, carriage return, 0x1f, 0x08, 0x0c', 'a\nb\rc\x1fd\x08e\x0cf',
             b'a\\nb\\rc\\u001fd\\u0008e\\u000cf'),
            ('slash, colon, at sign, DEL and UTF-8 unchanged', 'p/:@\x7f\u00e9',
             b'p/:@\x7f\xc3\xa9'),
            ('empty after the colon', '', b''),
            ('no password at all', None, b''),
        ]
        for name, password, body in cases:
            with self.subTest(name):
                values = self.check_run(password=password, password_body=body)
                self.assertEqual(values['password'], password or '')

    def test_tokens(self):
        cases = [
            # (what it holds, token as the advert file writes it, decoded, JSON body sent)
            ('plain', 'Tok-3n_plain.value', b'Tok-3n_plain.value', b'Tok-3n_plain.value'),
            ('a quotation mark', 'a\\"b', b'a"b', b'a\\"b'),
            ('a backslash', 'a\\\\b', b'a\\b', b'a\\\\b'),
            ('members to inject', 'x\\",\\"action\\":\\"evil\\",\\"t\\":\\"',
             b'x","action":"evil","t":"', b'x\\",\\"action\\":\\"evil\\",\\"t\\":\\"'),
            ('a line feed and a 0x01 byte', 'a\\nb\\u0001c', b'a\nb\x01c', b'a\\nb\\u0001c'),
            ('127 control bytes, each six bytes long escaped', '\\u001f' * 127, b'\x1f' * 127,
             b'\\u001f' * 127),
        ]
        for name, advert, decoded, body in cases:
            with self.subTest(name):
                values = self.check_run(token_advert=advert, token=decoded, token_body=body)
                self.assertEqual(values['action'], 'open')

    def test_the_nonce_hex_is_the_proof_in_raw_form(self):
        run = self.start(faults=[FIXED_NONCE], reply='ok')
        line = run.request_line()
        nonce = dict(json.loads(line, object_pairs_hook=list))['nonce']
        self.assertEqual(nonce, NONCE_HEX)
        run.served()
        c = run.client(proof=bytes.fromhex(nonce) + b'hello')
        self.assertEqual(run.up.wait_conns(1)[0].wait_bytes(5), b'hello')
        run.wait_log(ACCEPTED)
        c.close()
        run.wait_log('relay done — waiting for reconnect')
        run.v.send('bye')
        run.finish(0, last=PIPE_BYE)


if __name__ == '__main__':
    serving.main()
