#!/usr/bin/env python3
"""The test classes of the Python suites, and whether CTest runs every one of them.

    cases.py list FILE               each test class of FILE and its test methods, one a line:
                                     "Class", then "Class.method" for each (CMake registers these)
    cases.py check BUILD [--windows] every class and method of the suites this build runs is run
                                     by a test that BUILD's CTest lists
    cases.py --self-test             shows that a class left out of a listing or of the
                                     registration is caught

The file is read as syntax, never imported: a test class is a class at the top of the module with
a base, holding methods whose names begin with "test" (unittest's rule) or inheriting them from a
class of the same file. Shared harness bases (bbkit.Case, serving.ServingCase, harness.TestCase)
hold no tests of their own.

`check` reads `ctest --show-only=json-v1`: each test whose command runs a tests/*/test_*.py file
runs the selectors after its options (Class or Class.method), or the whole file when it names
none. The native builds must run every case of the suites but tests/wine; the Windows build every
case of tests/wine, whose classes run only there.
"""
import ast
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
# The harness options that take the next argument as their value.
VALUED = {'--build', '--native-build', '--sanitizer', '--codepage'}


def list_cases(text, name='<test file>'):
    """{class: [test methods]} of the module text, in the file's order."""
    module = ast.parse(text, name)
    own, bases = {}, {}
    for node in module.body:
        if not isinstance(node, ast.ClassDef):
            continue
        methods = []
        for item in node.body:
            if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                names = [item.name]
            elif isinstance(item, ast.Assign):
                names = [t.id for t in item.targets if isinstance(t, ast.Name)]
            else:
                names = []
            methods += [n for n in names if n.startswith('test')]
        own[node.name] = methods
        bases[node.name] = [b.id for b in node.bases if isinstance(b, ast.Name)] if node.bases \
            else None

    def methods_of(cls, seen=()):
        found = list(own[cls])
        for base in bases[cls] or []:
            if base in own and base not in seen:
                found += [m for m in methods_of(base, seen + (cls,)) if m not in found]
        return found

    cases = {}
    for cls in own:
        if bases[cls] is None:
            continue  # no base: cannot be a TestCase
        methods = methods_of(cls)
        if methods:
            cases[cls] = methods
    return cases


def list_file(path):
    with open(path, encoding='utf-8') as f:
        return list_cases(f.read(), path)


def suite_files(tests, windows):
    """The tests/*/test_*.py files whose every case this build must run."""
    files = []
    for suite in sorted(os.listdir(tests)):
        folder = os.path.join(tests, suite)
        if not os.path.isdir(folder) or (suite == 'wine') != windows:
            continue
        files += [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                  if n.startswith('test_') and n.endswith('.py')]
    return files


def registered(tests_json):
    """{file path: set of selectors, '' for the whole file} from CTest's JSON listing."""
    runs = {}
    for test in tests_json.get('tests', []):
        command = test.get('command') or []
        scripts = [i for i, a in enumerate(command)
                   if a.endswith('.py') and os.path.basename(a).startswith('test_')]
        if not scripts:
            continue
        at = scripts[0]
        selectors = []
        args = command[at + 1:]
        i = 0
        while i < len(args):
            a = args[i]
            if a.startswith('-'):
                i += 2 if a in VALUED else 1
                continue
            selectors.append(a)
            i += 1
        runs.setdefault(os.path.realpath(command[at]), set()).update(selectors or [''])
    return runs


def missing(files, runs):
    """The cases of `files` that no registered run covers: ["file: Class.method", ...]."""
    out = []
    for path in files:
        chosen = runs.get(os.path.realpath(path), set())
        if '' in chosen:
            continue
        for cls, methods in list_file(path).items():
            if cls in chosen:
                continue
            for m in methods:
                if cls + '.' + m not in chosen:
                    out.append('%s: %s.%s' % (os.path.relpath(path, TESTS), cls, m))
    return out


def ctest_json(build):
    ctest = os.environ.get('CTEST', 'ctest')
    listed = subprocess.run([ctest, '--show-only=json-v1', '--test-dir', build], check=True,
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    return json.loads(listed)


SAMPLE = '''
import unittest
import bbkit


class Base(bbkit.Case):
    def helper(self):
        pass


class Shared(Base):
    def test_shared(self):
        pass


class Derived(Shared):
    def test_own(self):
        pass


class Quiet(Shared):
    pass


class Assigned(unittest.TestCase):
    test_made = staticmethod(lambda: None)


class NoBase:
    def test_never(self):
        pass


def test_function():
    pass
'''
SAMPLE_CASES = {
    'Shared': ['test_shared'],
    'Derived': ['test_own', 'test_shared'],
    'Quiet': ['test_shared'],
    'Assigned': ['test_made'],
}


def self_test():
    failures = []
    got = list_cases(SAMPLE)
    if got != SAMPLE_CASES:
        failures.append('listing: %r, not %r' % (got, SAMPLE_CASES))

    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, 'test_sample.py')
        with open(path, 'w') as f:
            f.write(SAMPLE)

        def run(*selectors):
            command = ['/usr/bin/python3', path, '--build', '/b', '--sanitizer=', '--windows']
            return {'tests': [{'name': 'x', 'command': command + list(s)} for s in selectors]}

        full = run(['Shared', 'Quiet', 'Assigned'], ['Derived.test_own'],
                   ['Derived.test_shared'])
        if missing([path], registered(full)):
            failures.append('a full registration was refused: %r'
                            % missing([path], registered(full)))
        if missing([path], registered(run([]))):
            failures.append('a run of the whole file was refused')
        # Planted: one class, one method of a split class, and a file nobody runs.
        for name, listing, want in [
                ('class left out', run(['Shared', 'Derived', 'Assigned']), ['Quiet.test_shared']),
                ('method left out', run(['Shared', 'Quiet', 'Assigned'], ['Derived.test_own']),
                 ['Derived.test_shared']),
                ('option value taken for a selector',
                 {'tests': [{'command': ['python3', path, '--build', 'Quiet', 'Shared',
                                         'Derived', 'Assigned']}]}, ['Quiet.test_shared']),
                ('file not run', {'tests': []},
                 ['Shared.test_shared', 'Derived.test_own', 'Derived.test_shared',
                  'Quiet.test_shared', 'Assigned.test_made'])]:
            got = [m.split(': ', 1)[1] for m in missing([path], registered(listing))]
            if got != want:
                failures.append('%s: reported %r, not %r' % (name, got, want))
    for f in failures:
        print('self-test: ' + f)
    print('self-test: %s' % ('failed' if failures else 'listing and planted omissions as expected'))
    return not failures


def main(argv):
    if argv == ['--self-test']:
        return 0 if self_test() else 1
    if len(argv) == 2 and argv[0] == 'list':
        for cls, methods in list_file(argv[1]).items():
            print(cls)
            for m in methods:
                print(cls + '.' + m)
        return 0
    if len(argv) in (2, 3) and argv[0] == 'check' and argv[2:] in ([], ['--windows']):
        files = suite_files(TESTS, windows=argv[2:] == ['--windows'])
        left = missing(files, registered(ctest_json(argv[1])))
        for m in left:
            print('not run by any CTest test: ' + m)
        classes = sum(len(list_file(p)) for p in files)
        print('%d test classes in %d files: %s' % (classes, len(files),
                                                  '%d test methods not run' % len(left) if left
                                                  else 'every one run'))
        return 1 if left else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
