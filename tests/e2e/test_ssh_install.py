"""The install layout with real OpenSSH: quillet installed below ROOT/resources/bin accepts only
ROOT's own Varnel as the pipe server, without the basename fallback, and refuses a Varnel of
any other folder with 14 before anything is sent."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

from test_ssh_session import (ACCEPTED, CONNECTED, CONNECTING,  # noqa: E402
                              PIPE_CLOSED, PRE_UPSTREAM, RELAY_DONE, REPLY_OK, SENT, START)
from quillet_tests.logs import PEER_REFUSED as REFUSED  # noqa: E402


class InstallLayout(harness.TestCase):

    def install(self, root):
        """Copies quillet to ROOT/resources/bin; its path."""
        sfx = harness.config.exe_suffix
        source = harness.config.quillet()
        if not source:
            raise unittest.SkipTest('no quillet in the build')
        target = os.path.join(self.sandbox.path(root), 'resources', 'bin', 'quillet' + sfx)
        os.makedirs(os.path.dirname(target))
        shutil.copy2(source, target)
        return target

    def varnel_copy(self, folder):
        """Copies the build's Varnel into FOLDER (under the sandbox); its path."""
        source = harness.config.varnel()
        if not source:
            raise unittest.SkipTest('no Varnel in the build')
        target = os.path.join(self.sandbox.path(folder), os.path.basename(source))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
        return target

    def test_root_varnel_is_accepted_without_fallback(self):
        quillet = self.install('root')
        varnel = self.varnel_copy('root')
        f = self.forwarding(quillet=quillet, varnel=varnel).ready()
        r = f.ssh('echo installed')
        self.assertEqual((r.returncode, r.stdout), (0, b'installed\n'), r.stderr)
        f.wait_log(RELAY_DONE)
        f.varnel.send('close')
        self.assertEqual(f.varnel.finish(), 0)
        f.assert_messages([START, PRE_UPSTREAM, CONNECTING, CONNECTED, SENT, REPLY_OK,
                           ACCEPTED, RELAY_DONE, PIPE_CLOSED])

    def test_varnel_of_another_folder_is_refused(self):
        # The same executable under the same name, one folder off the install root.
        table = [('beside the root', 'elsewhere'), ('inside the root', os.path.join('root', 'bin')),
                 ('next to quillet', os.path.join('root', 'resources', 'bin'))]
        quillet = self.install('root')
        sshd = self.sshd()
        for label, folder in table:
            with self.subTest(label):
                temp = self.sandbox.path('temp-' + label.replace(' ', '-'))
                os.makedirs(temp)
                f = self.forwarding(quillet=quillet, varnel=self.varnel_copy(folder), temp=temp,
                                    sshd=sshd)
                self.assertEqual(f.varnel.finish(), 14)
                self.assertEqual(len(f.varnel.seen('pipe-connect')), 1)  # it opened the pipe
                self.assertEqual(f.varnel.seen('request-raw'), [])  # and sent nothing
                f.assert_messages([START, REFUSED, 'exit code=14 (+%lums)'])

if __name__ == '__main__':
    harness.main()
