"""quillet's own log texts, and the checks that read them.

An expected message is either a whole text (str) or a compiled pattern that must match the whole
message. Every helper takes the expected message first, then what the log holds.
"""

import datetime
import re

# Whole texts. Those with %lu, %d or %s are the program's formats: message_pattern makes the
# pattern of all their messages.
START = '=== quillet start'
NO_ARG = 'no ssh:// arg'
PARSE_FAILED = 'parse failed'
WSA_FAILED = 'WSAStartup failed'
ADVERT_FAILED = 'advert missing or unparsable \u2014 varnel not running; fail-fast'
PEER_REFUSED = 'pipe peer is not Varnel \u2014 abort (no secret sent)'
FALLBACK = 'peer check: basename fallback (non-install layout)'
CONNECTING = 'connecting upstream (addresses=1, next attempt after 250ms)'
PRE_UPSTREAM = 'pre-upstream +%lums (pipe tries=1, watch=%s)'
CONNECTED = 'upstream connected (attempt 1, +%lums)'
SENT = 'control request sent'
REPLY_OK = 'reply: ok'
ACCEPTED = 'local client accepted \u2014 relaying'
RELAY_DONE = 'relay done \u2014 waiting for reconnect'
PIPE_CLOSED = 'control pipe closed \u2014 exit'
PIPE_BYE = 'control pipe bye \u2014 exit'

# The last line of a run that ends before the positive reply; group 1 is the exit code.
EXIT_LINE = re.compile(r'exit code=(-?\d+) \(\+\d+ms\)')


def message_pattern(fmt):
    """A regex for the messages of one format: %d and %lu stand for numbers, %s for a word."""
    out = ''
    for part in re.split(r'(%lu|%d|%s)', fmt):
        out += {'%lu': r'\d+', '%d': r'-?\d+', '%s': r'[\w-]+'}.get(part, re.escape(part))
    return re.compile(out)


def exit_line(code):
    return re.compile(r'exit code=%d \(\+\d+ms\)' % code)


def stamp_ms(line):
    """A log line's local time in whole milliseconds (for differences between lines of one run:
    exact, and free of the local clock's daylight-saving jumps)."""
    t = datetime.datetime.strptime(line.stamp, '%Y-%m-%d %H:%M:%S.%f')
    d = t - datetime.datetime(1970, 1, 1)
    return (d.days * 86400 + d.seconds) * 1000 + d.microseconds // 1000


def matches(expected, message):
    if isinstance(expected, str):
        return message == expected
    return expected.fullmatch(message) is not None


def shown(expected):
    return expected if isinstance(expected, str) else '/%s/' % expected.pattern


def count(expected, messages):
    return sum(1 for m in messages if matches(expected, m))


def missing_in_order(expected, messages):
    """The first of `expected` that is not in `messages` after the ones before it, or None when
    all of them stand there in this order."""
    at = 0
    for e in expected:
        while at < len(messages) and not matches(e, messages[at]):
            at += 1
        if at == len(messages):
            return e
        at += 1
    return None


def assert_in_order(case, expected, messages):
    """Each of `expected` is a message of the log, in this order."""
    e = missing_in_order(expected, messages)
    if e is not None:
        case.fail('%s not found (in order) in:\n  %s' % (shown(e), '\n  '.join(messages)))


def assert_messages(case, expected, messages):
    """The log holds exactly these messages, in this order."""
    ok = len(messages) == len(expected) and all(
        matches(e, m) for e, m in zip(expected, messages))
    if not ok:
        case.fail('log messages differ.\nexpected:\n  %s\ngot:\n  %s' % (
            '\n  '.join(shown(e) for e in expected), '\n  '.join(messages)))
