"""Judging the control reply, through real runs with Varnel's scripted replies."""

import serving
from quillet_tests.logs import PIPE_CLOSED, REPLY_OK, SENT

REASON_39 = ('Ab9-' * 10)[:39]
REASON_40 = ('Zy0-' * 10)[:40]
PAD = 'x'

NOT_OK = 'control request rejected or unanswered — abort'

# (what the reply is, Varnel's --reply, the log lines from the write on, positive?)
FAST = [
    ('"ok":true with an "error" member', 'text:{"ok":true,"error":"denied"}\\n',
     [REPLY_OK], True),
    ('"ok":true anywhere in the line', 'text:{"a":1,"b":{"ok":true}}\\n', [REPLY_OK], True),
    ('a blank after the colon, with a reason', 'text:{"ok": true,"error":"nope"}\\n',
     ['reply: not-ok (nope)'], False),
    ('a blank after the colon', 'text:{"ok": true}\\n', ['reply: not-ok'], False),
    ('"ok":false', 'text:{"ok":false}\\n', ['reply: not-ok'], False),
    ('a reason of 39 characters', 'text:{"ok":false,"error":"%s"}\\n' % REASON_39,
     ['reply: not-ok (%s)' % REASON_39], False),
    ('a reason of 40 characters', 'text:{"error":"%s"}\\n' % REASON_40,
     ['reply: not-ok (%s)' % REASON_40[:39]], False),
    ('a blank after the 39th character is never looked at',
     'text:{"error":"%s more"}\\n' % REASON_39, ['reply: not-ok (%s)' % REASON_39], False),
    ('an empty reason', 'text:{"error":""}\\n', ['reply: not-ok'], False),
    ('a reason with a blank', 'text:{"error":"no way"}\\n', ['reply: not-ok'], False),
    ('a reason with an underscore', 'text:{"error":"no_way"}\\n', ['reply: not-ok'], False),
    ('a reason with an escape', 'text:{"error":"bad\\\\u0041"}\\n', ['reply: not-ok'], False),
    ('a NUL byte before "ok":true', 'text:{\\x00"ok":true}\\n', ['reply: not-ok'], False),
    ('a NUL byte inside the reason', 'text:{"error":"cut\\x00here"}\\n',
     ['reply: not-ok (cut)'], False),
    ('more than 511 bytes, "ok":true ends at byte 511',
     'text:' + PAD * 502 + '"ok":true' + PAD * 200, [REPLY_OK], True),
    ('more than 511 bytes, "ok":true cut at byte 511',
     'text:' + PAD * 503 + '"ok":true' + PAD * 200, ['reply: not-ok'], False),
    ('the pipe closed without an answer', 'close', ['reply: (none)'], False),
]

# Replies that make the program wait out its 3000 ms.
SLOW = [
    ('no line feed, then silence: positive', 'text:{"ok":true}',
     ['reply wait timed out', REPLY_OK], True),
    ('no line feed, then silence: negative', 'text:{"error":"slow"}',
     ['reply wait timed out', 'reply: not-ok (slow)'], False),
    ('an answer after 3500 ms', 'late:3500', ['reply wait timed out', 'reply: (none)'], False),
    ('silence', 'none', ['reply wait timed out', 'reply: (none)'], False),
]

# What also runs with quillet.exe under Wine.
ON_WINE = [FAST[0], FAST[2], FAST[-1], SLOW[3]]


class ReplyCase(serving.ServingCase):

    def judge(self, name, reply, lines, positive):
        run = self.start(reply=reply)
        sent = run.wait_log(SENT)
        if positive:
            run.served()
            # Bytes behind the 511 may still wait in the pipe: end by closing it.
            run.v.send('close')
            messages = run.finish(0, last=PIPE_CLOSED)
        else:
            messages = run.finish(19, last=NOT_OK)
        after = messages[messages.index(SENT) + 1:]
        tail = after[:len(lines) + (0 if positive else 1)]
        self.assertEqual(tail, lines + ([] if positive else [NOT_OK]), name)
        judged = [l for l in run.log() if l.message.startswith('reply: ')][0]
        waited = serving.stamp_ms(judged) - serving.stamp_ms(sent)
        if 'reply wait timed out' in lines:
            self.assertGreaterEqual(waited, 2990, 'the wait lasts its 3000 ms')
            self.assertLess(waited, 3600)
        else:
            self.assertLess(waited, 1000, 'judged without waiting out the 3000 ms')
        return messages

    def run_table(self, table):
        for case in table:
            with self.subTest(case[0]):
                self.judge(*case)


class Reply(ReplyCase):
    def test_fast_replies(self):
        self.run_table(FAST)


class ReplyWait(ReplyCase):
    def test_replies_that_time_out(self):
        self.run_table(SLOW)


class ReplyOnWine(ReplyCase):
    def test_replies(self):
        self.run_table(ON_WINE)


if __name__ == '__main__':
    serving.main()
