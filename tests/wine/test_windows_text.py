"""quillet.exe under Wine with the texts and paths real Windows users have: profile folders and
pipe names outside the ANSI code page, non-ASCII credentials, install roots that read alike in
ANSI, short names, an own path too long to read, remote pipe names; and what other processes of
the user can still read of the command line once quillet has wiped it.

`--codepage N` (before the unittest arguments) chooses the ANSI code page of every Wine process:
1252 (Western, the default), 932 (Japanese: double-byte, where a trail byte can be 0x5C, "\\")
or 1250 (Central European). Wine reads it from the Unix locale at each process start, and a Wine
process started by another (quillet.exe by Varnel.exe) keeps its parent's, whatever the wide
environment block says: so the locale goes into the environment of every Wine process started
from here. One wine server serves processes of different code pages alike.

Varnel.exe starts quillet.exe with CreateProcessW and a wide environment block, as a host that
speaks UTF-16 does; winprobe.exe reads the running quillet.exe from outside."""

import json
import locale
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'blackbox'))

import bbkit  # noqa: E402
import harness  # noqa: E402
from quillet_tests import logs  # noqa: E402
from quillet_tests.logs import (ADVERT_FAILED, CONNECTING, PEER_REFUSED, PIPE_BYE as BYE,  # noqa: E402
                                REPLY_OK, SENT, START, exit_line)


PRE_UPSTREAM = logs.message_pattern(logs.PRE_UPSTREAM.replace('%s', 'ready'))
CONNECTED = logs.message_pattern(logs.CONNECTED)
CLOSED_TAIL = [SENT, 'reply: (none)', 'control request rejected or unanswered \u2014 abort',
               exit_line(19)]

# The Unix locale that gives each ANSI code page under Wine (scripts/install-deps.sh makes them).
LOCALES = {1252: 'C.UTF-8', 932: 'ja_JP.UTF-8', 1250: 'pl_PL.UTF-8'}
CODEPAGE = 1252  # of this run: --codepage


def take_codepage(argv):
    """Removes "--codepage N" from argv and sets the locale of the Wine processes to come."""
    global CODEPAGE
    if '--codepage' in argv:
        at = argv.index('--codepage')
        CODEPAGE = int(argv[at + 1])
        del argv[at:at + 2]
    if CODEPAGE not in LOCALES:
        sys.exit('no locale for the code page %d' % CODEPAGE)
    # Without the locale Wine still takes the code page from its name, but reads Unix file names
    # and arguments as ASCII: non-ASCII text is garbled before quillet.exe sees it.
    name = LOCALES[CODEPAGE]
    own = locale.setlocale(locale.LC_CTYPE)
    try:
        locale.setlocale(locale.LC_CTYPE, name)
        charset = locale.nl_langinfo(locale.CODESET)
    except locale.Error:
        charset = None
    locale.setlocale(locale.LC_CTYPE, own)
    if charset != 'UTF-8':
        sys.exit('the locale %s is missing (locale -a; scripts/install-deps.sh makes it)' % name)
    # LC_ALL outranks LANG and LC_CTYPE, whatever the caller had.
    os.environ['LC_ALL'] = name


def winprobe(*args):
    """One run of winprobe.exe; its output lines."""
    exe = os.path.join(harness.config.build, 'tests', 'wine', 'winprobe.exe')
    r = subprocess.run([harness.config.wine, exe] + list(args), env=harness.wine_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    if r.returncode != 0:
        raise AssertionError('winprobe %s: %s' % (' '.join(args), r.stderr.decode(errors='replace')))
    return r.stdout.decode('utf-8').splitlines()


def ansi_form(text):
    """What the "A" calls of this code page make of `text`, read back: a name that holds '?'
    opens nothing, another one is a different folder or pipe of the same ANSI name."""
    return winprobe('ansi', text)[0].split(' ', 2)[2]


class WindowsCase(bbkit.Case):

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest('quillet.exe under Wine only')
        # A locale name Wine does not map, or one that does not reach it, leaves 1252.
        self.assertEqual(winprobe('acp'), ['acp %d' % CODEPAGE],
                         'LC_ALL=%s does not give the code page' % LOCALES[CODEPAGE])

    def copy(self, src, *rel):
        dst = self.sandbox.path(*rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)
        return dst

    def wait_reply_read(self, v, timeout=30.0):
        """Until quillet has read the positive reply: a "bye" written before that could be read
        with the reply, and the pipe watch would never see it."""
        deadline = time.monotonic() + timeout
        while REPLY_OK not in v.messages(strict=False):
            if time.monotonic() > deadline or v.seen('quillet-exit'):
                self.fail('no "%s" in the log\n%s' % (REPLY_OK, v.describe()))
            time.sleep(0.02)

    def bye(self, v):
        self.wait_reply_read(v)
        # The code page quillet.exe's own "A" calls would use, as Varnel.exe started it.
        self.assertEqual(winprobe('acp', v.seen('quillet-pid')[0]), ['acp %d' % CODEPAGE])
        v.send('bye')
        return self.finish(v)

    def served(self, v):
        """A run that gets a positive reply, then ends by the host's "bye": its Run."""
        r = self.bye(v)
        self.assertEqual(r.code, 0, v.describe())
        self.assertMessages(r.messages, [START, bbkit.FALLBACK, PRE_UPSTREAM, CONNECTING,
                                         CONNECTED, SENT, REPLY_OK, BYE])
        return r

    def closed_run(self, **kw):
        """A run whose host closes the pipe without a reply (19 once the check has passed):
        (Run, the request events)."""
        up = self.upstream()
        v = self.serve([self.url('usr-win', 'pw-win-5', '127.0.0.1', up.port)], reply='close',
                       **kw)
        r = self.finish(v)
        return r, v.seen('request')


class ProfileFolders(WindowsCase):
    """APPDATA and TEMP below a profile folder whose name the ANSI code page cannot hold, or holds
    in double-byte characters whose trail byte is "\\" (932)."""

    # "Łukasz" is "Lukasz" in 1252, "Åsa" is "Asa" in 1250 and 932, "山田" is "??" but in 932,
    # "ソフト表" is 83 5c 83 74 83 67 95 5c in 932.
    USERS = ('\u0141ukasz', '\u00c5sa', '\u5c71\u7530', '\u30bd\u30d5\u30c8\u8868')

    def test_served_with_the_log_in_the_users_own_temp(self):
        look_alikes = {}
        for user in self.USERS:
            form = ansi_form(user)
            if form != user and '?' not in form:
                look_alikes[user] = form
        self.assertNotEqual(look_alikes, {}, 'no user name has a look-alike in this code page')
        for user in self.USERS:
            look_alike = look_alikes.get(user)
            with self.subTest(user):
                home = self.sandbox.path('Users', user)
                appdata = os.path.join(home, 'AppData', 'Roaming')
                temp = os.path.join(home, 'AppData', 'Local', 'Temp')
                os.makedirs(temp)
                if look_alike:
                    # What the ANSI calls would have found: an advert of a pipe nobody serves,
                    # and a TEMP folder.
                    other = self.sandbox.path('Users', look_alike, 'AppData')
                    os.makedirs(os.path.join(other, 'Local', 'Temp'))
                    advert = self.sandbox.write(
                        os.path.join('Users', look_alike, 'AppData', 'Roaming', 'Varnel',
                                     'quillet.json'),
                        '{"pipe":"\\\\\\\\.\\\\pipe\\\\nobody-%s","token":"t"}'
                        % os.urandom(4).hex())
                    before = os.stat(advert).st_mtime_ns
                up = self.upstream()
                v = self.serve([self.url('usr-prof', 'pw-prof-1', '127.0.0.1', up.port)],
                               appdata=appdata, temp=temp)
                r = self.served(v)
                self.assertTrue(os.path.isfile(os.path.join(temp, 'quillet.log')))
                self.assertEqual(r.log[0].message, START)
                if look_alike:
                    self.assertEqual(os.listdir(os.path.join(other, 'Local', 'Temp')), [])
                    self.assertEqual(os.stat(advert).st_mtime_ns, before)


class PipeNames(WindowsCase):

    def test_non_ascii_pipe_name_is_served(self):
        # ソ and 表 end in the byte "\" in 932.
        name = '\\\\.\\pipe\\varnel-J\u00fcrgen-\u5c71\u30bd\u8868-%s' % os.urandom(4).hex()
        up = self.upstream()
        v = self.serve([self.url('usr-pipe', 'pw-pipe-2', '127.0.0.1', up.port)], pipe=name)
        self.served(v)
        self.assertEqual(v.seen('pipe'), [name])

    def test_names_outside_the_local_pipe_namespace_are_unusable(self):
        names = [
            '\\\\server\\pipe\\x',
            '\\\\127.0.0.1\\pipe\\x',
            'C:\\windows\\win.ini',
            # "\\.\" paths resolve "..": this one would open the file.
            '\\\\.\\pipe\\..\\C:\\windows\\win.ini',
            '//./pipe/x',
        ]
        for name in names:
            with self.subTest(name):
                v = self.serve([self.url('usr-rem', 'pw-rem-3', 'host-rem')],
                               advert_template='{"pipe":%s,"token":"{token}"}' % json.dumps(name),
                               temp=self.fresh_dir('temp-remote'))
                r = self.finish(v)
                self.assertEqual(r.code, 12)
                self.assertMessages(r.messages, [START, ADVERT_FAILED, exit_line(12)])
                self.assertEqual(v.seen('pipe-connect'), [])


class Credentials(WindowsCase):

    def test_non_ascii_user_and_password_reach_the_request_in_utf8(self):
        user = 'J\u00fcrgen-\u5c71\u7530'
        password = 'p\u00e4ss:w\u00f6rd@\u5ddd\U0001F600'
        up = self.upstream()
        v = self.serve([self.url(user, password, '127.0.0.1', up.port)], reply='close')
        r = self.finish(v)
        self.assertEqual(r.code, 19)
        raw = bytes.fromhex(v.seen('request-raw')[0])
        self.secret(raw.decode('utf-8'))
        self.assertIn(('"username":"%s"' % user).encode('utf-8'), raw)
        self.assertIn(('"password":"%s"' % password).encode('utf-8'), raw)
        request = json.loads(raw)
        self.assertEqual((request['username'], request['password']), (user, password))


class InstallRoot(WindowsCase):
    """quillet.exe below "Värnel 表 한국\\resources\\bin": only that root's Varnel.exe serves it,
    whatever text names either file."""

    # "Värnel ? ??" in 1252 and 1250, "Varnel 表 ??" in 932 (表: 95 5c) for both.
    ROOT = ('Program Files', 'V\u00e4rnel \u8868 \ud55c\uad6d')
    LOOK_ALIKE = ('Program Files', 'V\u00e4rnel \u8868 \uad6d\ud55c')

    def install(self):
        quillet = self.copy(harness.config.quillet(), *self.ROOT, 'resources', 'bin',
                            'quillet.exe')
        host = self.copy(harness.config.varnel(), *self.ROOT, 'Varnel.exe')
        return quillet, host

    def assertAccepted(self, r, requests):
        self.assertEqual(r.code, 19)
        self.assertMessages(r.messages, [START, PRE_UPSTREAM, CONNECTING, CONNECTED] +
                            CLOSED_TAIL)
        self.assertEqual(requests, ['ok'])

    def assertRefused(self, r, requests):
        self.assertEqual(r.code, 14)
        self.assertMessages(r.messages, [START, PEER_REFUSED, exit_line(14)])
        self.assertEqual(requests, [], 'a request went to a refused server')

    def short(self, path):
        form = winprobe('shortpath', harness.windows_path(path))[0]
        self.assertNotEqual(form.lower(), harness.windows_path(path).lower())
        self.assertIn('~', form)
        return form

    def test_look_alike_root_is_refused(self):
        self.assertEqual(ansi_form(self.ROOT[1]), ansi_form(self.LOOK_ALIKE[1]))
        quillet, host = self.install()
        other = self.copy(harness.config.varnel(), *self.LOOK_ALIKE, 'Varnel.exe')
        r, requests = self.closed_run(quillet=quillet, varnel=other,
                                      temp=self.fresh_dir('temp-look'))
        self.assertRefused(r, requests)
        r, requests = self.closed_run(quillet=quillet, varnel=host,
                                      temp=self.fresh_dir('temp-own'))
        self.assertAccepted(r, requests)

    def test_other_spellings_name_the_same_files(self):
        quillet, host = self.install()
        capitals = ''.join(c.upper() if c.isascii() else c for c in harness.windows_path(quillet))
        long_form = '\\\\?\\' + harness.windows_path(quillet)
        cases = [('host by its short path', dict(quillet=quillet, varnel=self.short(host))),
                 ('quillet by its short path', dict(quillet=self.short(quillet), varnel=host)),
                 ('quillet in capitals', dict(quillet=capitals, varnel=host)),
                 ('quillet by its long-path form', dict(quillet=long_form, varnel=host)),
                 ('host by its long-path form',
                  dict(quillet=quillet, varnel='\\\\?\\' + harness.windows_path(host)))]
        for n, (what, kw) in enumerate(cases):
            with self.subTest(what):
                r, requests = self.closed_run(temp=self.fresh_dir('temp-spelling-%d' % n), **kw)
                self.assertAccepted(r, requests)


class CommandLine(WindowsCase):
    """Once the argument is chosen the URL is gone from the PEB's command line that other
    processes read (Process Explorer, WMI) and from msvcrt's copies of it."""

    def peb_command_line(self, pid, at_least=0):
        """(Length, MaximumLength, bytes of the buffer: Length of them, or `at_least`)."""
        fields = winprobe('cmdline', str(pid), str(at_least))[0].split()
        self.assertEqual(fields[0], 'cmdline')
        return int(fields[1]), int(fields[2]), bytes.fromhex(fields[3].replace('-', ''))

    def probe(self, pid):
        """(PEB command line bytes, msvcrt's copies {label: bytes})."""
        cmdline = self.peb_command_line(pid)[2]
        copies = {}
        for line in winprobe('crt-args', str(pid)):
            fields = line.split()
            if fields[0] in ('argv', 'wargv', 'acmdln', 'wcmdln') and fields[-1] != 'null':
                copies[' '.join(fields[:-1])] = bytes.fromhex(fields[-1].replace('-', ''))
        return cmdline, copies

    # A letter each code page holds: its ANSI copies carry it.
    LETTER = {1252: '\u00e4', 1250: '\u0142', 932: '\u30bd'}

    def test_the_probe_finds_an_unwiped_command_line(self):
        secret = 'pw-probe-%s%s' % (self.LETTER[CODEPAGE], os.urandom(4).hex())
        ansi = secret.encode('cp%d' % CODEPAGE)
        exe = os.path.join(harness.config.build, 'tests', 'wine', 'winprobe.exe')
        p = self.sandbox.popen([harness.config.wine, exe, 'sleep', '30000', 'ssh://u:%s@h' % secret],
                               env=harness.wine_env(), stdout=subprocess.PIPE)
        pid = int(p.stdout.readline().split()[1])
        length, maximum, text = self.peb_command_line(pid)
        self.assertEqual(length, len(text))
        self.assertGreaterEqual(maximum, length)
        cmdline, copies = self.probe(pid)
        self.assertIn(secret.encode('utf-16-le'), cmdline)
        self.assertIn(ansi, copies['argv 3'])
        self.assertIn(secret.encode('utf-16-le'), copies['wargv 3'])
        self.assertIn(ansi, copies['acmdln'])
        self.assertIn(secret.encode('utf-16-le'), copies['wcmdln'])

    def test_no_password_once_quillet_waits(self):
        password = 'pw-Wipe-\u00e4%s' % os.urandom(4).hex()
        up = self.upstream()
        v = self.serve([self.url('usr-wipe', password, '127.0.0.1', up.port)])
        self.wait_reply_read(v)  # quillet now waits for the client, 30 s
        pid = int(v.seen('quillet-pid')[0])
        # The text is gone, and so is its length: the record describes an empty string. The
        # buffer is read over the URL's length, which the command line holds at least.
        url_bytes = 2 * len(self.url('usr-wipe', password, '127.0.0.1', up.port))
        length, maximum, text = self.peb_command_line(pid, url_bytes)
        self.assertEqual((length, maximum), (0, 0), 'the PEB keeps the command line\'s length')
        self.assertEqual(len(text), url_bytes)
        self.assertEqual(text, b'\0' * len(text), 'the PEB command line is not zero')
        cmdline, copies = self.probe(pid)
        self.assertIn('argv 1', copies)
        for label, text in copies.items():
            self.assertEqual(text, b'', '%s still holds %r' % (label, text))
        self.assertEqual(self.bye(v).code, 0)


class ArgumentBlock(WindowsCase):
    """The block CommandLineToArgvW returns holds more than the argument strings; released the
    way quillet releases it, none of it is left."""

    def test_released_block_is_zero(self):
        password = 'pw-Block-%s' % os.urandom(6).hex()
        # Quotes and backslashes make the split strings shorter than the text they came from.
        url = 'ssh://usr-blk:%s@127.0.0.1:22' % password
        args = ['"a b"', 'x\\\\"y', url, '"%s"' % url]
        wiped = dict(l.split(' ', 1) for l in winprobe('argv-block', *args))
        size, before = wiped['strings-wiped'].split()
        before = bytes.fromhex(before.replace('-', ''))
        after = bytes.fromhex(wiped['released'].replace('-', ''))
        self.assertEqual(len(before), int(size))
        self.assertEqual(len(after), int(size))
        # The vector's pointers (winprobe.exe, "argv-block", the four, and the closing null)
        # open the block. With every string wiped, what lies past them still holds text that the
        # split left behind (on Wine: the tail of the command line).
        pointers = 8 * (2 + len(args) + 1)
        self.assertNotEqual(before[pointers:], bytes(len(before) - pointers))
        # Released: zero, but for the two links the heap itself writes into a block it frees.
        self.assertEqual(after[16:], bytes(len(after) - 16), 'the released block is not zero')


class HostPipe(WindowsCase):
    """Varnel.exe's pipe grants its own user alone. (Its first instance is also created with
    FILE_FLAG_FIRST_PIPE_INSTANCE, which Wine 8 ignores: that part cannot be shown here.)"""

    def test_pipe_is_its_users_alone(self):
        name = '\\\\.\\pipe\\varnel-acl-%s' % os.urandom(4).hex()
        up = self.upstream()
        v = self.serve([self.url('usr-acl', 'pw-acl-6', '127.0.0.1', up.port)], pipe=name)
        self.wait_reply_read(v)
        lines = winprobe('pipe-acl', name)
        user = lines[0].split()[1]
        self.assertEqual(lines[0], 'own-user ' + user)
        self.assertEqual(lines[1:], ['ace allow 0x001f01ff ' + user])
        self.assertEqual(self.bye(v).code, 0)


if __name__ == '__main__':
    take_codepage(sys.argv)
    bbkit.main()
