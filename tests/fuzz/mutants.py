#!/usr/bin/env python3
"""Planted faults: each one, applied alone to a scratch copy of the source, must be caught by its
fuzz target within the time limit. Proves that the targets check answers, not only bounds.

    tests/fuzz/mutants.py [--limit SECONDS] [--keep] [NAME...]

Copies the tracked (and new, unignored) files of the work tree to a scratch folder, builds the
fuzz preset there, checks that the unchanged code passes every target's seed corpus, then for
each fault: applies it, rebuilds its target, fuzzes from the seed corpus until the first finding
(or the limit), and restores the file. Prints a table (fault, target, caught, seconds) and fails
unless every fault was caught. The work tree is never written.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# (name, target, file, the exact text, what it becomes). Each text occurs exactly once.
MUTANTS = [
    ('URL split at the first @', 'fuzz_target_url', 'invocation/target_url.cpp',
     "const char *at = last_of(rest, end, '@');",
     "const char *at = first_of(rest, end, '@');"),
    ('default port 23', 'fuzz_target_url', 'invocation/target_url.cpp',
     'target->port = 22;',
     'target->port = 23;'),
    ('255-byte user names rejected', 'fuzz_target_url', 'invocation/target_url.cpp',
     'if (static_cast<std::size_t>(user_end - rest) > TARGET_FIELD_MAX)',
     'if (static_cast<std::size_t>(user_end - rest) >= TARGET_FIELD_MAX)'),
    ('byte 0x08 escaped as \\b', 'fuzz_json', 'control/json_text.cpp',
     "} else if (c == 0x0A || c == 0x0D || c == 0x09) {\n"
     "            form[0] = '\\\\';\n"
     "            form[1] = c == 0x0A ? 'n' : c == 0x0D ? 'r' : 't';",
     "} else if (c == 0x0A || c == 0x0D || c == 0x09 || c == 0x08) {\n"
     "            form[0] = '\\\\';\n"
     "            form[1] = c == 0x0A ? 'n' : c == 0x0D ? 'r' : c == 0x08 ? 'b' : 't';"),
    ('json_find_value searches on after a non-string first member', 'fuzz_json',
     'control/json_text.cpp',
     'return 0; // the first member of that name decides, whatever its type',
     '{ search = hit + 1; continue; }'),
    ('\\u escapes accepted up to 0xFF', 'fuzz_json', 'control/json_text.cpp',
     'if (value < 0x01 || value > 0x7F)',
     'if (value < 0x01 || value > 0xFF)'),
    ("the reply's reason cut at 38 characters", 'fuzz_reply', 'control/control_request.cpp',
     "while (n < REASON_SIZE - 1 && p[n] != '\"' && p[n] != '\\0') {",
     "while (n < REASON_SIZE - 2 && p[n] != '\"' && p[n] != '\\0') {"),
    # Beyond the seven: one or two for each of the other targets.
    ('the advert read cut at 2046 bytes', 'fuzz_advert', 'control/advert.cpp',
     'static_cast<std::uint32_t>(ADVERT_TEXT_SIZE - 1 - got)',
     'static_cast<std::uint32_t>(ADVERT_TEXT_SIZE - 2 - got)'),
    ('the program path examined as an argument', 'fuzz_arguments', 'invocation/arguments.cpp',
     'for (int i = 1; i < count; ++i) {',
     'for (int i = 0; i < count; ++i) {'),
    ('the last argument left unwiped', 'fuzz_arguments', 'invocation/arguments.cpp',
     '    for (int i = 0; i < count; ++i) {\n        std::size_t bytes = 0;',
     '    for (int i = 0; i < count - 1; ++i) {\n        std::size_t bytes = 0;'),
    ('the pipe reopened at an age of 3000 ms', 'fuzz_request', 'control/control_request.cpp',
     'if (os_tick64() - pipe->open_time > PIPE_MAX_AGE_MS) {',
     'if (os_tick64() - pipe->open_time >= PIPE_MAX_AGE_MS) {'),
    ('the reply deadline not wrapped at 32 bits', 'fuzz_request', 'control/control_request.cpp',
     'if (static_cast<std::uint32_t>(os_tick32() - started) > REPLY_WAIT_MS) {',
     'if (os_tick32() > started + REPLY_WAIT_MS) {'),
    # Numeric bounds one off, each caught by the seeds at the bound and one past it.
    ('port 65536 accepted', 'fuzz_target_url', 'invocation/target_url.cpp',
     'if (port < 1 || port > 65535)',
     'if (port < 1 || port > 65536)'),
    ('port 0 accepted', 'fuzz_target_url', 'invocation/target_url.cpp',
     'if (port < 1 || port > 65535)',
     'if (port < 0 || port > 65535)'),
    ('a 256-byte bracketed host accepted', 'fuzz_target_url', 'invocation/target_url.cpp',
     '        if (len < 1 || len > TARGET_FIELD_MAX)\n            return 0;\n'
     '        copy_span(target->host, host_part + 1, len);',
     '        if (len < 1 || len > TARGET_FIELD_MAX + 1)\n            return 0;\n'
     '        copy_span(target->host, host_part + 1, len);'),
    ('the reply read cut at 510 bytes', 'fuzz_request', 'control/control_request.cpp',
     'static_cast<std::uint32_t>(REPLY_SIZE - 1) - received',
     'static_cast<std::uint32_t>(REPLY_SIZE - 2) - received'),
    ('the reply buffer taken as full at 510 bytes', 'fuzz_request',
     'control/control_request.cpp',
     'if (received > REPLY_SIZE - 2)',
     'if (received > REPLY_SIZE - 3)'),
    ('the reply wait given up at 3000 ms', 'fuzz_request', 'control/control_request.cpp',
     'if (static_cast<std::uint32_t>(os_tick32() - started) > REPLY_WAIT_MS) {',
     'if (static_cast<std::uint32_t>(os_tick32() - started) >= REPLY_WAIT_MS) {'),
]

# Seconds a target is given on the unchanged code's seed corpus (all must pass).
BASELINE_SECONDS = 5


def run(cmd, cwd, log):
    with open(log, 'ab') as f:
        return subprocess.run(cmd, cwd=cwd, stdout=f, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL).returncode


def tail(path, lines=30):
    with open(path, 'rb') as f:
        return b'\n'.join(f.read().splitlines()[-lines:]).decode('utf-8', 'replace')


def copy_tree(dest):
    listed = subprocess.run(['git', 'ls-files', '-co', '--exclude-standard', '-z'], cwd=ROOT,
                            check=True, stdout=subprocess.PIPE).stdout
    for rel in filter(None, listed.decode().split('\0')):
        if rel.startswith('build/'):
            continue
        src = os.path.join(ROOT, rel)
        if not os.path.isfile(src):
            continue  # deleted in the work tree, not yet in the index
        dst = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)


def finding(log):
    """The line that tells what the run found: the oracle's mismatch, or a sanitizer's or the
    scripted platform's report."""
    with open(log, 'rb') as f:
        lines = f.read().decode('utf-8', 'replace').splitlines()
    for marker in ('ORACLE MISMATCH', 'fuzz_request:', 'ERROR: AddressSanitizer',
                   'runtime error', 'ERROR: libFuzzer', 'deadly signal'):
        for line in lines:
            if marker in line:
                return line.strip()
    return '?'


def fuzz(scratch, target, seconds, work, log, extra=()):
    """Runs `target` from a fresh copy of its seed corpus: (exit code, seconds taken)."""
    corpus = tempfile.mkdtemp(prefix='corpus-', dir=work)
    seeds = os.path.join(scratch, 'tests', 'fuzz', 'corpus', target)
    for name in os.listdir(seeds):
        shutil.copy(os.path.join(seeds, name), corpus)
    binary = os.path.join(scratch, 'build', 'fuzz', 'tests', 'fuzz', target)
    cmd = [binary, '-max_total_time=%d' % seconds, '-timeout=10', '-rss_limit_mb=2048',
           '-seed=1', '-artifact_prefix=%s/' % work] + list(extra) + [corpus]
    started = time.monotonic()
    code = run(cmd, scratch, log)
    return code, time.monotonic() - started


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('--limit', type=int, default=120, help='seconds per fault (default 120)')
    p.add_argument('--keep', action='store_true', help='keep the scratch folder')
    p.add_argument('names', nargs='*', help='only the faults whose name contains one of these')
    args = p.parse_args()
    chosen = [m for m in MUTANTS if not args.names or any(n in m[0] for n in args.names)]
    if not chosen:
        sys.exit('no fault matches %r' % args.names)
    targets = sorted({m[1] for m in chosen})
    sys.path.insert(0, HERE)
    import fuzz_args  # noqa: E402  (the targets' extra arguments, shared with run.sh)

    work = tempfile.mkdtemp(prefix='quillet-mutants-', dir=os.environ.get('TMPDIR', '/tmp'))
    scratch = os.path.join(work, 'src')
    log = os.path.join(work, 'log.txt')
    try:
        copy_tree(scratch)
        print('scratch copy in %s; building the fuzz preset there' % scratch, flush=True)
        if (run(['cmake', '--preset', 'fuzz'], scratch, log) != 0 or
                run(['cmake', '--build', '--preset', 'fuzz', '--target'] + targets, scratch,
                    log) != 0):
            sys.exit('the scratch copy does not build:\n' + tail(log))

        for target in targets:
            code, _ = fuzz(scratch, target, BASELINE_SECONDS, work, log, fuzz_args.extra(target))
            if code != 0:
                sys.exit('%s fails on the unchanged code:\n%s' % (target, tail(log)))

        rows = []
        for name, target, rel, old, new in chosen:
            path = os.path.join(scratch, rel)
            with open(path) as f:
                original = f.read()
            if original.count(old) != 1:
                sys.exit('fault %r: its text occurs %d times in %s (must be once)'
                         % (name, original.count(old), rel))
            with open(path, 'w') as f:
                f.write(original.replace(old, new))
            try:
                if run(['cmake', '--build', '--preset', 'fuzz', '--target', target], scratch,
                       log) != 0:
                    sys.exit('fault %r does not build:\n%s' % (name, tail(log)))
                run_log = os.path.join(work, 'run-%d.txt' % len(rows))
                code, seconds = fuzz(scratch, target, args.limit, work, run_log,
                                     fuzz_args.extra(target))
            finally:
                with open(path, 'w') as f:
                    f.write(original)
            rows.append((name, target, code != 0, seconds, finding(run_log) if code else ''))
            print('  %-62s %-18s %-6s %6.1f s' % (name, target, 'caught' if code else 'MISSED',
                                                   seconds), flush=True)

        # Rebuilt from the restored sources, so that a kept scratch copy is the unchanged code.
        run(['cmake', '--build', '--preset', 'fuzz', '--target'] + targets, scratch, log)
        print('\n| planted fault | target | caught | seconds | finding |')
        print('|---|---|---|---|---|')
        for name, target, caught, seconds, found in rows:
            print('| %s | %s | %s | %.1f | %s |' % (name, target, 'yes' if caught else 'NO',
                                                    seconds, found.replace('|', '/')))
        missed = [r[0] for r in rows if not r[2]]
        if missed:
            print('\nnot caught within %d s: %s' % (args.limit, ', '.join(missed)))
            print('(log: %s)' % log)
            args.keep = True
            return 1
        print('\nall %d planted faults caught' % len(rows))
        return 0
    finally:
        if args.keep:
            print('kept %s' % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
