#!/usr/bin/python3
"""The session of scripts/demo.sh: a throwaway sshd on a free loopback port, the host stand-in
`Varnel serve` starting quillet, one real ssh command carried by quillet, "bye", then quillet's
exit code and log. Everything it starts is ended by pid, also on SIGINT or SIGTERM, and its
temporary folder is removed.

    scripts/demo_session.py --build build/native
    scripts/demo_session.py --build build/mingw --windows --native-build build/native
"""

import argparse
import json
import os
import shlex
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
import harness  # noqa: E402  (the end-to-end library: sandbox, sshd, Varnel, log reader)

REMOTE_COMMAND = 'echo hello from $(hostname) via quillet; uname -a'
PASSWORD = 'not-used'  # a dummy: the session logs in with the generated key
PRIVSEP_DIR = '/run/sshd'

_cleaning = False


def _on_signal(signum, frame):
    if not _cleaning:  # a second signal must not cut the cleanup short
        raise SystemExit(128 + signum)


def say(text=''):
    print(text, flush=True)


def step(text):
    say('==> ' + text)


def sshd_running():
    """True when some sshd runs (ours are ended by then): it may need the privilege separation
    folder."""
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            if os.path.basename(os.readlink('/proc/%s/exe' % entry)) == 'sshd':
                return True
        except OSError:
            continue
    return False


def wait_for_message(varnel, message, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if message in varnel.messages(strict=False):
            return True
        time.sleep(0.05)
    return False


def session(sandbox, windows):
    cfg = harness.config
    sshd = harness.Sshd(sandbox)
    step('sshd (pid %d) listening on 127.0.0.1:%d; host key and authorized key in %s'
         % (sshd.proc.pid, sshd.port, sshd.dir))

    url = sshd.url(password=PASSWORD)
    v = harness.Varnel(sandbox, [url])
    step('Varnel serve (pid %d)%s: %s' % (v.proc.pid, ' under Wine' if windows else '',
                                          ' '.join(shlex.quote(c) for c in v.command)))
    say('    advert:       %s' % v.expect('advert'))
    say('    control pipe: %s' % v.expect('pipe'))
    say('    quillet pid:  %s' % v.expect('quillet-pid'))
    request_status = v.expect('request', timeout=30)
    port = int(v.expect('local-port'))
    nonce = v.expect('nonce')
    v.expect('reply-sent')
    step('quillet sent its control request (%s): open ssh through 127.0.0.1:%d; '
         'Varnel replied {"ok":true}' % ('well-formed' if request_status == 'ok'
                                          else request_status, port))

    nonce_file = sshd.nonce_file(nonce)
    cmd = sshd.ssh_command(port, nonce_file, REMOTE_COMMAND)
    step('ssh through quillet (the ProxyCommand presents the nonce, then relays):')
    say('    ' + ' '.join(shlex.quote(c) for c in cmd))
    proc = sandbox.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        harness.end_process(proc)
        raise RuntimeError('ssh did not finish within 60 s')
    step('ssh output:')
    sys.stdout.write(out.decode('utf-8', 'replace'))
    if err:
        sys.stdout.write(err.decode('utf-8', 'replace'))
    step('ssh exit status: %d' % proc.returncode)

    wait_for_message(v, 'relay done \u2014 waiting for reconnect', 10)
    v.send('bye')
    code = v.quillet_exit(30)
    v.close_stdin()
    v.proc.wait(30)
    step('Varnel wrote "bye"; quillet exit code: %d' % code)

    log_path = os.path.join(sandbox.temp, 'quillet.log')
    step("quillet's log (%s):" % log_path)
    with open(log_path, 'rb') as f:
        data = f.read()
    sys.stdout.write(data.decode('utf-8', 'replace').replace('\r\n', '\n'))
    with open(os.path.join(sandbox.appdata, 'Varnel', 'quillet.json'), 'rb') as f:
        token = json.loads(f.read())['token'].encode()
    secrets = {'password': PASSWORD.encode(), 'token': token,
               'pipe name': v.seen('pipe')[0].encode(), 'nonce': nonce.encode()}
    leaked = [name for name, s in secrets.items() if s and s in data]
    step('the log holds %s' % ('no password, token, pipe name or nonce' if not leaked
                               else 'SECRETS: ' + ', '.join(leaked)))
    ok = proc.returncode == 0 and code == 0 and not leaked
    return 0 if ok else 1


def main():
    global _cleaning
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--build', required=True, help='the build with quillet and Varnel')
    p.add_argument('--windows', action='store_true', help='quillet.exe and Varnel.exe, wine')
    p.add_argument('--native-build', help='a native build for the ssh ProxyCommand')
    args = p.parse_args()
    signal.signal(signal.SIGINT, _on_signal)
    signal.signal(signal.SIGTERM, _on_signal)

    harness.config = harness.Config(args.build, args.windows, args.native_build)
    harness.become_subreaper()  # orphans of what we start become ours to end
    made_privsep = not os.path.isdir(PRIVSEP_DIR)
    sandbox = None
    rc = 1
    try:
        sandbox = harness.Sandbox(prefix='quillet-demo-')
        step('temporary folder: %s' % sandbox.root)
        rc = session(sandbox, args.windows)
    except (Exception, harness.unittest.SkipTest) as e:
        say('demo failed: %s' % e)
        rc = 1
    except SystemExit as e:
        say('interrupted: cleaning up')
        rc = e.code if isinstance(e.code, int) else 1
    finally:
        _cleaning = True
        if sandbox:
            sandbox.close()  # ends every process it started, by pid, and removes the folder
        if made_privsep and os.path.isdir(PRIVSEP_DIR) and not os.listdir(PRIVSEP_DIR) \
                and not sshd_running():
            os.rmdir(PRIVSEP_DIR)
    if sandbox:
        step('stopped what the demo started and removed %s' % sandbox.root)
    return rc


if __name__ == '__main__':
    sys.exit(main())
