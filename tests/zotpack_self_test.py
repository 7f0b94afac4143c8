# Frozen programs run as the file the kernel started, whatever their name
# says: `zotpack_self_test.py GROUP` runs a group.
#
# SelfTests freezes two programs of the same name, an installed one and
# another, and compares the installed one, run with the interpreter
# installation hidden, with the same program under python2.7: started by
# its bare name from a directory that holds the other (someone else's
# program planted there), and with the other renamed over it while its
# first phase extracts (the launcher stopped there by the tests' preloaded
# shim, tests/shims/failshim.c, built beside the launcher).
import os
import shutil
import signal
import subprocess

import zotkit
from zotkit import FAILSHIM, Fixture, hidden, write

# Imports from the module archive (json, a package of its own) and says
# which program it is.
INSTALLED = '''
    import json
    import sys

    import mine

    print json.dumps({'program': mine.NAME, 'args': sys.argv[1:]})
'''
OTHER = '''
    print 'planted'
'''


class SelfTests(Fixture):
    """The installed program runs, never the one its name could name."""

    @classmethod
    def prepare(cls):
        for name, text in (('installed', INSTALLED), ('other', OTHER)):
            src = os.path.join(cls.tmp, name)
            write(os.path.join(src, 'app.py'), text)
            write(os.path.join(src, 'mine', '__init__.py'), "NAME = 'installed'\n")
            cls.freeze('app.py', cwd=src)
        cls.script = os.path.join(cls.tmp, 'installed', 'app.py')

    def setUp(self):
        # Each test installs its own copies: one may be renamed over.
        self.bin = os.path.join(self.tmp, 'bin-' + self._testMethodName)
        self.shared = os.path.join(self.tmp, 'shared-' + self._testMethodName)
        for d in (self.bin, self.shared):
            os.mkdir(d)
        self.app = os.path.join(self.bin, 'app')
        self.planted = os.path.join(self.shared, 'app')
        shutil.copy2(os.path.join(self.tmp, 'installed', 'dist', 'app'), self.app)
        shutil.copy2(os.path.join(self.tmp, 'other', 'dist', 'app'), self.planted)

    def tearDown(self):
        for d in (self.bin, self.shared):
            shutil.rmtree(d)

    def test_started_by_name_beside_a_planted_program(self):
        expected = self.run_plain(self.script, ['x'])
        # A shell finds "app" along PATH; the working directory holds the
        # planted one.
        got = self.run_frozen('app', ['x'], cwd=self.shared,
                              env={'PATH': self.bin + ':/usr/bin:/bin'})
        self.assertEqual(got[:2], expected[:2], got[2])

    def test_renamed_over_while_it_extracts(self):
        expected = self.run_plain(self.script, ['x'])
        env = dict(os.environ, LD_PRELOAD=FAILSHIM, ZOT_FAIL='stop')
        p = subprocess.Popen(hidden(self.empty) + [self.app, 'x'], cwd=self.elsewhere, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # unshare and sh execute the launcher in their own process, which
        # the shim stops once its work directory exists.
        _, status = os.waitpid(p.pid, os.WUNTRACED)
        self.assertTrue(os.WIFSTOPPED(status), 'the launcher did not stop: %r' % status)
        os.rename(self.planted, self.app)
        os.kill(p.pid, signal.SIGCONT)
        out, err = p.communicate()
        self.assertEqual((p.returncode, out), expected[:2], err)


if __name__ == '__main__':
    zotkit.main()
