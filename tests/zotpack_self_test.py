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
#
# PlacesTests freezes one program for 2.7 and every installed 3.x, which
# must run as under the plain interpreter when a second account has planted,
# beside it in a shared directory and in the directory above, every file
# through which an interpreter's own path set-up could be steered, and with
# a temporary or cache directory whose path is no UTF-8 (an extension
# module loaded from there). RenameRaceTests renames two builds of a
# program, or of its side file, over it in turn while it starts, again and
# again (a bounded number of runs): each run must be one program whole.
import distutils.spawn
import os
import shutil
import signal
import subprocess
import threading
import time

import zotkit
from zotkit import FAILSHIM, Fixture, hidden, run, run_hidden, write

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


# What the interpreter imports while it starts, or its path set-up reads,
# and says so; it must never run.
EVIL = 'raise SystemExit("planted %s ran")\n'
# A program whose output shows what the planted files would change: the
# start-up codecs, the isolated flag a ._pth file implies, a module of the
# archive; and an extension module.
BESIDE = '''
import codecs
import json
import math
import sys

print(json.dumps([getattr(sys.flags, 'isolated', 0), codecs.lookup('utf-8').name, sys.argv[1:],
                  math.sqrt(2)]))
'''


def plants(top, bindir, version):
    """{path: text} of files beside the program in `bindir`, and in `top`
    above it, that would steer the path set-up of Python `version` to
    `top`/evil."""
    files = {}
    evil = os.path.join(top, 'evil')
    for d in (evil, bindir):
        files[os.path.join(d, 'encodings', '__init__.py')] = EVIL % 'encodings'
        files[os.path.join(d, 'codecs.py')] = EVIL % 'codecs'
        files[os.path.join(d, 'warnings.py')] = EVIL % 'warnings'
    lib = 'lib/python%d.%d' % version
    for d in (top, bindir):
        files[os.path.join(d, 'pyvenv.cfg')] = (
            'home = %s\ninclude-system-site-packages = true\n' % evil)
        files[os.path.join(d, 'pybuilddir.txt')] = 'evil\n'
        files[os.path.join(d, 'Modules', 'Setup.local')] = ''
        files[os.path.join(d, 'Modules', 'Setup')] = ''
        files[os.path.join(d, lib, 'os.py')] = EVIL % 'os'
        files[os.path.join(d, lib, 'encodings', '__init__.py')] = EVIL % 'encodings'
        files[os.path.join(d, lib, 'lib-dynload', 'README')] = ''
        files[os.path.join(d, 'lib/python%d%d.zip' % version)] = 'not a zip'
    for name in ('app._pth', '._pth', 'python._pth', 'python%d.%d._pth' % version):
        files[os.path.join(bindir, name)] = evil + '\n'
    return files


# Writes the files named by its arguments, path and text in turn.
WRITER = """
import os, sys
for path, text in zip(sys.argv[1::2], sys.argv[2::2]):
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path))
    with open(path, 'w') as f:
        f.write(text)
"""


class OtherUser(object):
    """A second local account, made with useradd for the life of a `with`
    block and removed with userdel after it."""

    def __init__(self):
        self.name = 'zotx%d' % os.getpid()

    def __enter__(self):
        subprocess.check_call(['useradd', '-M', '-N', '-s', '/bin/sh', self.name])
        return self

    def __exit__(self, *exc):
        subprocess.check_call(['userdel', self.name])

    def run(self, argv):
        """run() of `argv` as this user."""
        return run(['runuser', '-u', self.name, '--'] + list(argv))


class PlacesTests(Fixture):
    """What a program loads does not depend on the places around it, on any
    version: no file that another user put beside the program or above it
    takes part in the interpreter's path set-up, and a temporary or cache
    directory whose path is no UTF-8 serves as any other."""

    @classmethod
    def prepare(cls):
        cls.builds = {}
        for version, exe in sorted(zotkit.interpreters().items()):
            src = os.path.join(cls.tmp, 'src%d%d' % version)
            write(os.path.join(src, 'app.py'), BESIDE)
            out = os.path.join(cls.tmp, 'build%d%d' % version)
            cls.freeze('-q', '-o', os.path.join(out, 'app'), '--option', 'W ignore', 'app.py',
                       cwd=src, python=exe)
            cls.freeze('-q', '--cache', '-o', os.path.join(out, 'cached'), '--option',
                       'W ignore', 'app.py', cwd=src, python=exe)
            cls.builds[version] = (exe, os.path.join(src, 'app.py'), out)

    def plain(self, version, env=None):
        exe, script, _ = self.builds[version]
        expected = run([exe, '-W', 'ignore', script, 'x'], self.elsewhere, env)
        self.assertEqual(expected[0], 0, expected[2])
        return expected

    def frozen(self, version, program, env=None):
        prefix = zotkit.prefix_of(self.builds[version][0])
        return run_hidden(self, [program, 'x'], self.empty, prefix, self.elsewhere, env)

    def test_planted_path_set_up_files_change_nothing(self):
        # A shared directory, as another user may write in it (sticky).
        os.chmod(self.tmp, 0o711)
        with OtherUser() as other:
            for version in sorted(self.builds):
                top = os.path.join(self.tmp, 'top%d%d' % version)
                bindir = os.path.join(top, 'bin')
                os.makedirs(bindir)
                shutil.copy2(os.path.join(self.builds[version][2], 'app'), bindir)
                for d in (top, bindir):
                    os.chmod(d, 0o1777)
                args = []
                for item in sorted(plants(top, bindir, version).items()):
                    args.extend(item)
                planted = other.run(['/usr/bin/python3', '-c', WRITER] + args)
                self.assertEqual(planted[0], 0, planted[2])
                got = self.frozen(version, os.path.join(bindir, 'app'))
                self.assertEqual(got[:2], self.plain(version)[:2], (version, got[2]))

    def test_temporary_and_cache_directories_that_are_no_utf8(self):
        for version in sorted(self.builds):
            out = self.builds[version][2]
            for name in ('TMPDIR', 'XDG_CACHE_HOME'):
                place = os.path.join(self.tmp, '%s%d%d-\xff\xc3(' % ((name,) + version))
                os.mkdir(place)
                env = {name: place}
                program = os.path.join(out, 'app' if name == 'TMPDIR' else 'cached')
                got = self.frozen(version, program, env)
                self.assertEqual(got[:2], self.plain(version, env)[:2], (version, name, got[2]))


# One of two programs of the same name: its module and its data file (in
# the work directory) say which, and a run that mixed the two packages says
# so; then the descriptors it holds beyond the standard three.
RACER = '''
import os
import sys

import mine

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'data.txt')) as f:
    data = f.read().strip()
fds = 0
for name in os.listdir('/proc/self/fd'):
    try:
        os.readlink('/proc/self/fd/' + name)
        fds += int(name) > 2
    except OSError:
        pass  # the listing's own
print('%s %s %d' % (mine.NAME, data, fds))
'''


class RenameRaceTests(Fixture):
    """Another build renamed over the program (or its side file) again and
    again while it starts: every run is one program or the other, whole,
    as the kernel (or the first phase) took it; and a program holds no
    descriptor of the launcher's but a side file's, which says why
    (guarantees.md)."""

    RUNS = 20

    @classmethod
    def prepare(cls):
        found = zotkit.interpreters()
        version = (3, 12) if (3, 12) in found else max(found)
        cls.python = found[version]
        cls.builds = {}
        for name, extra in (('a', 0), ('b', 40)):
            src = os.path.join(cls.tmp, 'src-' + name)
            write(os.path.join(src, 'app.py'), RACER)
            write(os.path.join(src, 'data.txt'), name + '\n')
            # The other's modules lie elsewhere in its archive.
            write(os.path.join(src, 'mine', '__init__.py'),
                  "NAME = %r\n%s" % (name, 'PAD = %r\n' % ('x' * 1000) * extra))
            for kind, options in (('appended', ()), ('side', ('--side-file',))):
                out = os.path.join(cls.tmp, name, kind, 'app')
                cls.freeze('-q', '--add-data', 'data.txt:.', '-o', out, 'app.py', cwd=src,
                           *options)
                cls.builds[name, kind] = out

    def expected(self, more=0):
        """What the two programs print under the plain interpreter, with
        the run directory's lock, which the program holds so that no sweep
        takes its directory while it lives, and `more` descriptors."""
        more += 1
        outcomes = []
        for name in ('a', 'b'):
            status, out, err = self.run_plain(os.path.join(self.tmp, 'src-' + name, 'app.py'))
            words = out.split()
            self.assertEqual((status, words[:2], err), (0, [name, name], ''))
            outcomes.append((0, '%s %s %d\n' % (name, name, int(words[2]) + more), ''))
        return outcomes

    def race(self, program, target, sources):
        """RUNS runs of `program` while `sources` are renamed over `target`
        in turn (through fresh links), as fast as the machine lets."""
        stop = threading.Event()

        def renamer():
            n = 0
            while not stop.is_set():
                fresh = '%s.%d' % (target, n)
                os.link(sources[n % 2], fresh)
                os.rename(fresh, target)
                n += 1
                time.sleep(0.001)

        thread = threading.Thread(target=renamer)
        thread.start()
        try:
            return [self.run_frozen(program) for _ in range(self.RUNS)]
        finally:
            stop.set()
            thread.join()

    def test_program_renamed_over_while_it_starts(self):
        bindir = os.path.join(self.tmp, 'bin-appended')
        os.mkdir(bindir)
        app = os.path.join(bindir, 'app')
        sources = [self.builds[name, 'appended'] for name in ('a', 'b')]
        shutil.copy2(sources[0], app)
        outcomes = self.expected()
        for got in self.race(app, app, sources):
            self.assertIn(got, outcomes)

    def test_side_file_renamed_over_while_it_starts(self):
        bindir = os.path.join(self.tmp, 'bin-side')
        os.mkdir(bindir)
        app = os.path.join(bindir, 'app')
        shutil.copy2(self.builds['a', 'side'], app)
        sources = [self.builds[name, 'side'] + '.pkg' for name in ('a', 'b')]
        shutil.copy2(sources[0], app + '.pkg')
        # The side file's descriptor is the one the program holds.
        outcomes = self.expected(1)
        for got in self.race(app, app + '.pkg', sources):
            self.assertIn(got, outcomes)


# The dynamic loader, which runs a program given to it; valgrind, if
# installed.
LOADER = '/lib64/ld-linux-x86-64.so.2'
VALGRIND = distutils.spawn.find_executable('valgrind')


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

    def test_started_through_another_program(self):
        # The dynamic loader started by hand, and valgrind: the kernel's
        # file is theirs; the program is found by its name, as the very
        # file whose code runs, and its second phase starts from it.
        expected = self.run_plain(self.script, ['x'])
        starters = [[LOADER]]
        if VALGRIND:
            starters += [[VALGRIND, '-q'], [VALGRIND, '-q', '--trace-children=yes']]
        for starter in starters:
            got = self.run_frozen(starter[0], starter[1:] + [self.app, 'x'])
            self.assertEqual(got[:2], expected[:2], (starter, got[2]))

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
