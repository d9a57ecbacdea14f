"""The fault-injecting build (quillet_fi): its environment, call traces and memory-scan reports."""

import collections
import re


def fi_env(faults=None, trace=None, scan=None, report=None):
    """The variables of a quillet_fi run: the fault plan (rules joined by ';'), the trace file,
    the secrets to scan memory for and the report file. The secrets go in reversed, so that the
    environment holds no copy of one."""
    env = {}
    if faults:
        env['QUILLET_FAULTS'] = faults if isinstance(faults, str) else ';'.join(faults)
    if trace:
        env['QUILLET_FI_TRACE'] = trace
    if scan:
        env['QUILLET_FI_SCAN'] = ','.join(s[::-1] for s in scan)
        env['QUILLET_FI_REPORT'] = report
    return env


FI_VARIABLES = ('QUILLET_FAULTS', 'QUILLET_FI_TRACE', 'QUILLET_FI_SCAN', 'QUILLET_FI_REPORT')


# ---------------------------------------------------------------------------------------------
# Call traces

def read_trace(path):
    """The operations in call order: 'bind', or 'bind fail' for an injected failure."""
    try:
        with open(path, 'r') as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def op_name(entry):
    return entry.split(' ')[0]


def log_calls(ops):
    """(first, last) index of every logline call: its log_open up to the close_handle of the
    log file that follows it."""
    spans = []
    i = 0
    while i < len(ops):
        if op_name(ops[i]) == 'log_open':
            j = i + 1
            while j < len(ops) and op_name(ops[j]) != 'close_handle':
                j += 1
            spans.append((i, j))
            i = j
        i += 1
    return spans


RELEASE_OPS = ('close_handle', 'freeaddrinfo', 'closesocket', 'wsa_cleanup')


def releases(ops):
    return [op_name(o) for o in ops if op_name(o) in RELEASE_OPS]


def die_releases(ops):
    """The releases between the failure's log line and the exit line: what the common failure
    tail did, in order."""
    spans = log_calls(ops)
    if len(spans) < 2:
        raise AssertionError('fewer than two log calls in the trace: %r' % ops)
    return releases(ops[spans[-2][1] + 1:spans[-1][0]])


# ---------------------------------------------------------------------------------------------
# Memory-scan reports

_SCAN_LINE = re.compile(r'scan (\S+) needle=(\d+) hits=(\d+)')


class ScanReport(collections.namedtuple('ScanReport', 'hits where')):
    """`hits`: {label: {needle: count}}; `where`: the hit lines, each with the region, the offset
    and the bytes around the copy."""

    def pairs(self):
        """{(label, needle): count}."""
        return {(label, n): k for label, d in self.hits.items() for n, k in d.items()}

    def lines(self, label=None):
        """The hit lines (of the scan `label` alone when given), one per line, for failure
        messages."""
        prefix = 'hit ' if label is None else 'hit %s ' % label
        mine = [w for w in self.where if w.startswith(prefix)]
        if mine:
            return '\n'.join(mine)
        return '(no hit lines)' if label is None else '(no hit lines of %s)' % label


def read_scan(path):
    """The scan report file; empty when there is none (yet)."""
    hits = collections.defaultdict(dict)
    where = []
    try:
        with open(path, 'r') as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    for line in lines:
        m = _SCAN_LINE.fullmatch(line.strip())
        if m:
            hits[m.group(1)][int(m.group(2))] = int(m.group(3))
        elif line.startswith('hit '):
            where.append(line)
    return ScanReport(dict(hits), where)
