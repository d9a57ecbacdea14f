"""The control pipe and its peer check against the real host stand-in, natively and under wine:
who may serve the pipe, in the plain and in the install layout, and a pipe that never comes.

Every run that gets past the check dials a real upstream (a TCP server of this test), and the
host then closes the pipe without a reply, which ends the run with 19."""

import os
import re
import shutil
import subprocess

import bbkit
from quillet_tests import logs
from quillet_tests.logs import (CONNECTING, FALLBACK, PEER_REFUSED, SENT, START, exit_line,
                                message_pattern)

PRE_UPSTREAM = message_pattern(logs.PRE_UPSTREAM.replace('%s', 'ready'))
CONNECTED = message_pattern(logs.CONNECTED)
REPLY_TAIL = [SENT, 'reply: (none)',
              'control request rejected or unanswered \u2014 abort', exit_line(19)]


class PeerCheck(bbkit.Case):

    def exe(self, name):
        return name + ('.exe' if self.windows else '')

    def copy(self, src, *rel):
        dst = self.sandbox.path(*rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)
        return dst

    def run_host(self, varnel=None, quillet=None, **kw):
        """One run through this host (a copy of the stand-in, or the build's own); the Run, the
        host's request events and the upstream's count of connections."""
        up = self.upstream()
        v = self.serve([self.url('usr-peer', 'pw-peer-1', '127.0.0.1', up.port)],
                       varnel=varnel, quillet=quillet, reply='close', **kw)
        r = self.finish(v)
        return r, v.seen('request'), bbkit.settled(lambda: up.accepted, 1 if r.code == 19 else 0)

    def assertAccepted(self, result, fallback):
        r, requests, upstream = result
        self.assertEqual(r.code, 19)
        self.assertMessages(r.messages, [START] + ([FALLBACK] if fallback else []) + [
            PRE_UPSTREAM, CONNECTING, CONNECTED] + REPLY_TAIL)
        self.assertEqual(requests, ['ok'])
        self.assertEqual(upstream, 1)

    def assertRefused(self, result, fallback):
        r, requests, upstream = result
        self.assertEqual(r.code, 14)
        self.assertMessages(r.messages, [START] + ([FALLBACK] if fallback else []) +
                            [PEER_REFUSED, exit_line(14)])
        self.assertEqual(requests, [], 'the host got a request from a refused check')
        self.assertEqual(upstream, 0)

    def test_host_of_the_build(self):
        self.assertAccepted(self.run_host(), fallback=True)

    def test_host_by_name(self):
        varnel = bbkit.harness.config.varnel()
        cases = [
            ('impostor', self.exe('Impostor'), False),
            ('name in capitals', self.exe('VARNEL').upper(), True),
            ('longer name', self.exe('Varnelx'), False),
            ('name as a prefix', self.exe('xVarnel'), False),
        ]
        for what, name, accepted in cases:
            with self.subTest(what):
                copy = self.copy(varnel, what.replace(' ', '-'), name)
                result = self.run_host(varnel=copy, temp=self.fresh_dir('temp-' + what[:4]))
                if accepted:
                    self.assertAccepted(result, fallback=True)
                else:
                    self.assertRefused(result, fallback=True)

    def test_install_layout(self):
        quillet = bbkit.harness.config.quillet()
        varnel = bbkit.harness.config.varnel()
        installed = self.copy(quillet, 'root', 'resources', 'bin', self.exe('quillet'))
        cases = [
            ('host of the install root', ('root', self.exe('Varnel')), True),
            ('host of another folder', ('other', self.exe('Varnel')), False),
            ('host one level up', (self.exe('Varnel'),), False),
        ]
        for what, where, accepted in cases:
            with self.subTest(what):
                host = self.copy(varnel, *where)
                result = self.run_host(varnel=host, quillet=installed,
                                       temp=self.fresh_dir('temp-' + what.split()[-1]))
                if accepted:
                    self.assertAccepted(result, fallback=False)
                else:
                    self.assertRefused(result, fallback=False)

    def test_install_layout_through_a_linked_folder(self):
        # Started as ROOT/res/bin/quillet, where res is a link to resources: the file that runs is
        # ROOT/resources/bin/quillet all the same, so only ROOT's host may serve it.
        installed = self.copy(bbkit.harness.config.quillet(), 'root', 'resources', 'bin',
                              self.exe('quillet'))
        os.symlink('resources', self.sandbox.path('root', 'res'))
        started = self.sandbox.path('root', 'res', 'bin', self.exe('quillet'))
        self.assertTrue(os.path.samefile(started, installed))
        varnel = bbkit.harness.config.varnel()
        look_alike = self.copy(varnel, 'elsewhere', self.exe('Varnel'))
        own = self.copy(varnel, 'root', self.exe('Varnel'))
        self.assertRefused(self.run_host(varnel=look_alike, quillet=started,
                                         temp=self.fresh_dir('temp-look')), fallback=False)
        self.assertAccepted(self.run_host(varnel=own, quillet=started,
                                          temp=self.fresh_dir('temp-own')), fallback=False)

    def test_install_layout_without_file_ids(self):
        # A volume whose file ids read as zero: every file would look like the root's host.
        installed = self.copy(bbkit.harness.config.quillet('quillet_fi'), 'root', 'resources',
                              'bin', self.exe('quillet'))
        host = self.copy(bbkit.harness.config.varnel(), 'root', self.exe('Varnel'))
        cases = [('ids known', None, True),
                 ('host id zero', 'file_identity#*=zero', False),
                 ('server id zero', 'process_image_identity#*=zero', False),
                 ('both zero', 'file_identity#*=zero;process_image_identity#*=zero', False)]
        for what, faults, accepted in cases:
            with self.subTest(what):
                result = self.run_host(varnel=host, quillet=installed, program='quillet_fi',
                                       faults=faults, temp=self.fresh_dir('temp-' + what[:6]))
                if accepted:
                    self.assertAccepted(result, fallback=False)
                else:
                    self.assertRefused(result, fallback=False)

    def test_own_path_too_long_to_read(self):
        # Longer than the own path's buffer (a 260-unit path and its long-path prefix): it cannot
        # be read whole, so no layout can be decided and the check refuses, without the
        # fallback. (Wine cannot start a program there.)
        if self.windows:
            self.skipTest('Wine starts no program from a path of 260 characters or more')
        parts = ['d%02d-%s' % (i, 'x' * 56) for i in range(5)]
        quillet = self.copy(bbkit.harness.config.quillet(), *parts, self.exe('quillet'))
        self.assertGreaterEqual(len(quillet), 268)
        self.assertRefused(self.run_host(quillet=quillet), fallback=False)

    def test_no_pipe(self):
        v = self.serve([self.url('usr-nopipe', 'pw-nopipe-2', 'host-nopipe')], no_pipe=True)
        r = self.finish(v)
        self.assertEqual(r.code, 13)
        self.assertMessages(r.messages, [
            START, re.compile(r'stalled in pipe-open for 5s \(\+\d+ms since start\)'),
            'pipe open failed (tries=40 err=2)', exit_line(13)])
        # 40 attempts, each followed by a wait of 250 ms.
        took = bbkit.stamp_ms(r.log[2]) - bbkit.stamp_ms(r.log[0])
        self.assertGreaterEqual(took, 9750)
        self.assertLess(took, 14000)


class OtherUser(bbkit.Case):
    """A host stand-in that runs under another user serves the pipe: refused. The same
    arrangement under our own user is accepted, which shows the refusal is the user's."""

    def host_as(self, user):
        shared = self.fresh_dir('shared-' + (user or 'self'))
        os.chmod(self.sandbox.root, 0o755)
        os.chmod(shared, 0o777)
        appdata = os.path.join(shared, 'appdata')
        pipe = os.path.join(shared, 'ctl')
        token = self.secret('tok-other-%s' % os.urandom(4).hex())
        self.secret(pipe)
        cmd = [bbkit.harness.config.varnel(), 'serve', '--appdata', appdata, '--pipe', pipe,
               '--token', token, '--reply', 'close', '--kill-after', '30000', '--',
               '/bin/sleep', '60']
        if user:
            cmd = ['setpriv', '--reuid=%s' % user, '--regid=nogroup', '--clear-groups'] + cmd
        host = self.sandbox.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        events = []
        for raw in host.stdout:
            events.append(raw.decode().rstrip('\n'))
            if events[-1].startswith('quillet-pid '):
                break
        self.assertTrue(events and events[-1].startswith('quillet-pid '), events)
        return host, appdata, int(events[-1].split()[1])

    def test_users(self):
        if bbkit.harness.config.windows:
            self.skipTest('native only')
        if os.geteuid() != 0:
            self.skipTest('needs root to run the host as another user')
        cases = [('nobody', 14), (None, 19)]
        for user, code in cases:
            with self.subTest(user or 'same user'):
                up = self.upstream()
                host, appdata, sleeper = self.host_as(user)
                r = self.run_fi([self.url('usr-other', 'pw-other-4', '127.0.0.1', up.port)],
                                program='quillet', appdata=appdata,
                                temp=self.fresh_dir('temp-%s' % user))
                os.kill(sleeper, 9)
                out, err = host.communicate(timeout=20)
                self.assertEqual(bbkit.sanitizer_reports(err), [], err)
                requests = [l for l in out.decode().splitlines() if l.startswith('request')]
                self.assertEqual(r.code, code)
                if code == 14:
                    self.assertInOrder(r.messages, [START, PEER_REFUSED, exit_line(14)])
                    self.assertNotIn(CONNECTING, r.messages)
                    self.assertEqual(requests, [])
                    self.assertEqual(up.accepted, 0)
                else:
                    self.assertInOrder(r.messages, [START, FALLBACK, PRE_UPSTREAM, CONNECTED]
                                       + REPLY_TAIL)
                    self.assertIn('request ok', requests)


if __name__ == '__main__':
    bbkit.main()
