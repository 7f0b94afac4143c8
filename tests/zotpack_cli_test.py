# Tests of zotpack's command line and reports: the report of modules not
# found and --strict, interruptions, missing tools, the progress line on a
# terminal, --option O, and the installed command. Most run the tool's
# modules in this process (ZOT_TOOL_DIR); a few freeze whole programs with
# build/zotpack and run them with the interpreter's installation hidden.
# `zotpack_cli_test.py GROUP` runs one group.
import ast
import errno
import fcntl
import os
import pty
import re
import signal
import StringIO
import struct
import subprocess
import sys
import termios

import zotkit
from zotkit import PYTHON, PYTHON3, TOOL_DIR, ZOTPACK, Fixture, run, write
from zotpack import Failure, collect, finder, interpreter, missing, progress


class MissingReportTests(Fixture):
    """Modules not found: their importers, optional imports, the
    program's own code, other platforms' modules left out."""

    # Source -> {name: every import of it guarded by a handler of
    # ImportError}.
    GUARDS = (
        ('import a', {'a': False}),
        ('try:\n    import a.b\nexcept ImportError:\n    pass', {'a': True, 'a.b': True}),
        ('try:\n    import a\nexcept (ValueError, ImportError):\n    a = None', {'a': True}),
        ('try:\n    import a\nexcept:\n    a = None', {'a': True}),
        ('try:\n    import a\nexcept Exception:\n    a = None', {'a': True}),
        ('try:\n    import a\nexcept exceptions.ImportError:\n    a = None', {'a': True}),
        ('try:\n    import a\nexcept ValueError:\n    pass', {'a': False}),
        ('try:\n    pass\nexcept ImportError:\n    import a', {'a': False}),
        ('try:\n    pass\nexcept ImportError:\n    pass\nelse:\n    import a', {'a': False}),
        ('try:\n    def f():\n        import a\nexcept ImportError:\n    pass', {'a': False}),
        ('try:\n    class C:\n        import a\nexcept ImportError:\n    pass', {'a': True}),
        ('import a\ntry:\n    import a\nexcept ImportError:\n    pass', {'a': False}),
        ('try:\n    from p.q import r, s\nexcept ImportError:\n    pass',
         {'p': True, 'p.q': True, 'p.q.r': True, 'p.q.s': True}),
        ('try:\n    try:\n        from . import x\n    finally:\n        pass\n'
         'except ImportError:\n    pass', {'x': True}),
        ('try:\n    from p import *\nexcept ImportError:\n    pass', {'p': True}),
        # Branches for another Python or platform, or for a type checker.
        ('if sys.version_info >= (3,):\n    import a\nelse:\n    import b',
         {'a': True, 'b': True}),
        ('if PY3:\n    import a', {'a': True}),
        ('if six.PY2:\n    import a', {'a': True}),
        ('if is_py3:\n    import a', {'a': True}),
        ("if sys.platform == 'win32':\n    import a", {'a': True}),
        ("if os.name == 'nt':\n    import a", {'a': True}),
        ('if MYPY_CHECK_RUNNING:\n    from typing import List',
         {'typing': True, 'typing.List': True}),
        ('if debug:\n    import a', {'a': False}),
        ('if name == 1:\n    import a', {'a': False}),
        ('if PY3:\n    def f():\n        import a', {'a': False}),
    )

    APP = '''
        import os
        import subprocess
        import platform
        import getpass
        import mimetypes
        import multiprocessing.pool
        import urllib
        import uuid
        import helper
        import pkg.inner
        from vend.six.moves import urllib_parse
        import vend.six.moves.http_client
        try:
            import optional_thing
        except ImportError:
            optional_thing = None
        import nowhere_at_all
    '''

    @classmethod
    def prepare(cls):
        src = os.path.join(cls.tmp, 'src')
        write(os.path.join(src, 'app.py'), cls.APP)
        write(os.path.join(src, 'helper.py'), 'import helper_needs\nimport msvcrt\n')
        write(os.path.join(src, 'pkg', '__init__.py'), 'from . import sibling\n')
        write(os.path.join(src, 'pkg', 'sibling.py'), 'X = 1\n')
        # A vendored six: its moves are made at run time.
        write(os.path.join(src, 'vend', '__init__.py'), '')
        write(os.path.join(src, 'vend', 'six.py'), 'moves = None\n')
        write(os.path.join(src, 'pkg', 'inner.py'),
              'from .sibling import X\nimport sibling\nfrom .sub.absent import Y\n')
        write(os.path.join(src, 'pkg', 'sub', '__init__.py'), '')
        # A library inside a stand-in installation: not the program's own.
        inst = os.path.join(cls.tmp, 'installation')
        write(os.path.join(inst, 'lib', 'libmod.py'),
              'import lib_needs\ntry:\n    import lib_maybe\nexcept ImportError:\n    pass\n')
        write(os.path.join(src, 'uses_lib.py'), 'import libmod\n')
        cls.src = src
        cls.inst = inst

    def report(self, script, path=()):
        f = finder.Finder(path=[os.path.dirname(script)] + list(path) + sys.path[1:])
        f.run_script(script)
        return [(m.name, m.importers, m.optional, m.own)
                for m in missing.report(f, script, (self.inst, sys.prefix, sys.exec_prefix))]

    def test_guarded_imports(self):
        for source, expected in self.GUARDS:
            self.assertEqual(missing.guarded_imports(ast.parse(source)), expected, source)

    def test_report_names_importers_and_leaves_out_other_platforms(self):
        script = os.path.join(self.src, 'app.py')
        got = self.report(script)
        mine = [r for r in got if r[0] in ('helper_needs', 'nowhere_at_all', 'optional_thing',
                                           'pkg.sub.absent')]
        self.assertEqual(mine, [
            ('helper_needs', ['helper'], False, True),
            ('nowhere_at_all', [script], False, True),
            ('optional_thing', [script], True, False),
            ('pkg.sub.absent', ['pkg.inner'], False, True),
        ])
        self.assertEqual([r[0] for r in got], sorted(r[0] for r in got))
        # The standard library's own gaps are never the program's.
        self.assertEqual([r[0] for r in got if r[3]],
                         ['helper_needs', 'nowhere_at_all', 'pkg.sub.absent'])
        # Modules of Windows, OS/2, RISC OS, Mac OS, Jython, and names the
        # finder mistakes (os.path, the relative `from .dummy import
        # Process` of multiprocessing.pool, pkg's relative imports).
        names = set(r[0] for r in got)
        for name in ('nt', 'msvcrt', '_winreg', 'winreg', '_subprocess', 'os2', '_emx_link',
                     'riscos', 'riscosenviron', 'riscospath', 'ce', 'MacOS', '_scproxy',
                     'Carbon.File', 'gestalt', 'java.lang', 'org.python.core', 'vms_lib',
                     'win32pipe', 'win32wnet', 'netbios', 'os.path', 'dummy.Process',
                     'sibling', 'sibling.X', 'vend.six.moves', 'vend.six.moves.urllib_parse',
                     'vend.six.moves.http_client'):
            self.assertNotIn(name, names)
        for name, importers, optional, own in got:
            self.assertIsNone(missing.elsewhere(name), name)

    def test_own_code_and_installed_libraries(self):
        script = os.path.join(self.src, 'uses_lib.py')
        got = self.report(script, [os.path.join(self.inst, 'lib')])
        self.assertEqual(got, [('lib_maybe', ['libmod'], True, False),
                               ('lib_needs', ['libmod'], False, False)])

    def test_relative_imports_resolve_from_their_package(self):
        f = finder.Finder(path=[])
        f.add_module('a')
        f.add_module('a.b').__path__ = ['/nowhere/a/b']
        f.add_module('a.b.c')
        for importer, level, base in (('a.b.c', 1, 'a.b'), ('a.b.c', 2, 'a'), ('a.b', 1, 'a.b'),
                                      ('a.b', 2, 'a'), ('a.b.c', 3, None)):
            self.assertEqual(missing.package_at(f, importer, level), base, (importer, level))
        self.assertEqual(missing.relative_imports(ast.parse(
            'from .x.y import z\nfrom .. import w\nfrom abs import q\nimport r')),
            {'x': 1, 'x.y': 1, 'x.y.z': 1, 'w': 2})

    def test_elsewhere_matches_names_and_dotted_prefixes(self):
        for name, where in (('nt', 'Windows'), ('Carbon.File', 'Mac OS'),
                            ('java.lang.System', 'Jython'), ('org.python.core', 'Jython'),
                            ('org', None), ('ntpath', None), ('javax', None),
                            ('win32com.shell', 'Windows'), ('com.sun', None)):
            self.assertEqual(missing.elsewhere(name), where, name)

    def test_check_and_summary(self):
        own1 = missing.Missing('a', ['app.py'], False, True)
        own2 = missing.Missing('b', ['m1', 'm2', 'm3', 'm4', 'm5'], False, True)
        lib = missing.Missing('c', ['lib'], False, False)
        opt1 = missing.Missing('d', ['app.py'], True, False)
        opt2 = missing.Missing('e', ['lib'], True, False)
        cases = (
            ([own1], True, 'module not found: a (imported by app.py)', ''),
            ([own1, own2, lib], True, 'modules not found: a (imported by app.py), '
             'b (imported by m1, m2, m3 and 2 more)', ''),
            ([own1, lib, opt1], False, None,
             'zotpack: warning: module not found: a (imported by app.py)\n'),
            ([lib, opt1, opt2], True, None, ''),
        )
        for records, strict, error, warned in cases:
            saved = sys.stderr
            sys.stderr = StringIO.StringIO()
            try:
                if error:
                    with self.assertRaises(Failure) as ctx:
                        missing.check(records, strict)
                    self.assertEqual(str(ctx.exception), error)
                else:
                    missing.check(records, strict)
                out = sys.stderr.getvalue()
            finally:
                sys.stderr = saved
            self.assertEqual(out, warned, records)
        self.assertEqual(missing.summary_lines([own1, lib, opt1, opt2]), [
            'not found, imported by library code only (fails only when that code runs): c',
            'not found, optional (ImportError caught, or for another Python or platform): d, e'])
        self.assertEqual(missing.summary_lines([own1]), [])

    def test_whole_build_warns_or_fails_under_strict(self):
        write(os.path.join(self.tmp, 'w', 'prog.py'), 'import sys\nimport absent_mod\n')
        status, out, err = self.zotpack('-q', 'prog.py', cwd=os.path.join(self.tmp, 'w'))
        self.assertEqual((status, out, err),
                         (0, '', 'zotpack: warning: module not found: absent_mod '
                                 '(imported by prog.py)\n'))
        status, out, err = self.zotpack('-q', '--strict', '-o', 'strict/prog', 'prog.py',
                                        cwd=os.path.join(self.tmp, 'w'))
        self.assertEqual((status, out, err),
                         (1, '', 'zotpack: error: module not found: absent_mod '
                                 '(imported by prog.py)\n'))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, 'w', 'strict')))


# A child process that writes two outputs and is sent `signum` between
# the first and the second, the way the tool handles it.
INTERRUPTED_WRITE = '''
import os, signal, sys
sys.path.insert(0, sys.argv[1])
from zotpack import cli, interrupt, output

signum = int(sys.argv[2])


def outputs():
    yield ('dist/app', 'x' * 100000, 0o777)
    os.kill(os.getpid(), signum)
    yield ('dist/app.pkg', 'y' * 100000, 0o666)


interrupt.catch()
try:
    output.write_outputs(outputs())
except interrupt.Interrupted, e:
    cli.die_by(e.signum)
print 'written'
'''

# A strip that interrupts the tool that runs it, then would run on: it
# leaves its process id in the file named second.
SIGNALLING_STRIP = '''#!/bin/sh
echo $$ > %s
kill -%s $PPID
exec %s 60
'''


def find_program(name):
    """The path of a program on this process's PATH."""
    for d in os.environ.get('PATH', '/usr/bin:/bin').split(os.pathsep):
        path = os.path.join(d, name)
        if os.access(path, os.X_OK):
            return path
    raise AssertionError('%s is not on PATH' % name)


def default_signals():
    """In a child: SIGINT and SIGTERM at their default disposition, whatever
    the test runner inherited (a background job ignores SIGINT)."""
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


class InterruptTests(Fixture):
    """SIGINT and SIGTERM remove the temporary files, stop the tool a build
    runs, and end the tool by the same signal; an ignored signal stays
    ignored."""

    SIGNALS = (signal.SIGTERM, signal.SIGINT)

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'child.py'), INTERRUPTED_WRITE)
        write(os.path.join(cls.tmp, 'prog.py'), 'import json\nprint json.dumps(1)\n')

    def run_child(self, signum, ignored):
        d = os.path.join(self.tmp, 'w%d%s' % (signum, ignored))
        os.mkdir(d)

        def preexec():
            default_signals()
            if ignored:
                signal.signal(signum, signal.SIG_IGN)
        p = subprocess.Popen([PYTHON, os.path.join(self.tmp, 'child.py'), TOOL_DIR, str(signum)],
                             cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=preexec)
        out, err = p.communicate()
        return p.returncode, out, err, sorted(os.listdir(os.path.join(d, 'dist')))

    def test_signal_during_the_write_leaves_nothing(self):
        for signum in self.SIGNALS:
            self.assertEqual(self.run_child(signum, False), (-signum, '', '', []), signum)

    def test_ignored_signal_stays_ignored(self):
        for signum in self.SIGNALS:
            self.assertEqual(self.run_child(signum, True),
                             (0, 'written\n', '', ['app', 'app.pkg']), signum)

    def test_signal_during_a_build_removes_its_scratch_directory(self):
        for signum in self.SIGNALS:
            name = signal.SIGTERM == signum and 'TERM' or 'INT'
            tools = os.path.join(self.tmp, 'tools-' + name)
            pid_file = os.path.join(self.tmp, 'strip-%s.pid' % name)
            write(os.path.join(tools, 'strip'),
                  SIGNALLING_STRIP % (pid_file, name, find_program('sleep')), 0o755)
            scratch = os.path.join(self.tmp, 'scratch-' + name)
            os.mkdir(scratch)
            p = subprocess.Popen([ZOTPACK, '-q', '-o', 'out-%s/prog' % name, 'prog.py'],
                                 cwd=self.tmp, env=dict(os.environ, PATH=tools, TMPDIR=scratch),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=default_signals)
            out, err = p.communicate()
            status = p.returncode
            self.assertEqual((status, out, err), (-signum, '', ''), name)
            self.assertEqual(os.listdir(scratch), [], name)
            self.assertFalse(os.path.exists(os.path.join(self.tmp, 'out-' + name)), name)
            # The tool killed and reaped its strip before ending.
            with open(pid_file) as f:
                pid = int(f.read())
            with self.assertRaises(OSError) as ctx:
                os.kill(pid, 0)
            self.assertEqual(ctx.exception.errno, errno.ESRCH, name)


class ToolTests(Fixture):
    """strip, the one tool zotpack runs, is a one-line error when it is not
    installed, unless --no-strip; libraries are found without ldd."""

    CASES = (
        ([], [], 1, 'zotpack: error: cannot run strip: No such file or directory (it comes '
         'with binutils; --no-strip stores libraries as they are)\n'),
        ([], ['--no-strip'], 0, ''),
        (['strip'], [], 0, ''),
    )

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'prog.py'), 'import zlib\nprint zlib.crc32("")\n')

    def test_missing_tools(self):
        for present, opts, status, err in self.CASES:
            tools = os.path.join(self.tmp, 'only-' + '-'.join(present + opts))
            os.mkdir(tools)
            for name in present:
                os.symlink(find_program(name), os.path.join(tools, name))
            out_dir = 'out-' + os.path.basename(tools)
            got = self.zotpack(*(['-q', '-o', out_dir + '/prog'] + opts + ['prog.py']),
                               env={'PATH': tools})
            self.assertEqual(got, (status, '', err), (present, opts))
            self.assertEqual(os.path.exists(os.path.join(self.tmp, out_dir)), status == 0)


def on_terminal(argv, cwd):
    """(status, bytes written) of a command whose stdout and stderr are one
    pseudo-terminal."""
    master, slave = pty.openpty()
    p = subprocess.Popen(argv, cwd=cwd, stdin=slave, stdout=slave, stderr=slave,
                         close_fds=True)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: the last holder of the slave is gone
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    return p.wait(), ''.join(chunks)


def screen(data):
    """The lines a terminal shows for `data`: a carriage return goes back
    to the start of the line, later characters overwrite earlier ones."""
    lines = []
    for raw in data.replace('\r\n', '\n').split('\n'):
        line = []
        col = 0
        for ch in raw:
            if ch == '\r':
                col = 0
                continue
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
        lines.append(''.join(line).rstrip(' '))
    return lines


class FakeClock(object):
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


WRITING = 'zotpack: writing dist/app (2 s)'
X2 = 'zotpack: x (2 s)'


class ProgressTests(Fixture):
    """The progress line: after a second, on a terminal, one line rewritten
    in place, blanked before messages and at the end."""

    def test_line_drawn_after_a_second_and_blanked(self):
        stream = StringIO.StringIO()
        clock = FakeClock()
        p = progress.Progress(stream, clock)
        steps = (
            (0.5, 'finding modules', None, ''),
            (1.2, None, None, '\rzotpack: finding modules (1 s)'),
            (1.4, None, None, ''),  # unchanged: not drawn again
            (2.1, 'writing dist/app', None, '\rzotpack: writing dist/app (2 s)'),
            (2.5, 'x', None, '\rzotpack: x (2 s)' + ' ' * (len(WRITING) - len(X2))),
            (2.6, None, 'zotpack: warning: w\n',
             '\r' + ' ' * len(X2) + '\rzotpack: warning: w\n'),
            (3.0, None, None, '\rzotpack: x (3 s)'),
        )
        at_end = 0
        for at, stage, message, expected in steps:
            clock.now = 100.0 + at
            if stage:
                p.stage(stage)
            if message:
                p.message(message)
            else:
                p.tick()
            self.assertEqual(stream.getvalue()[at_end:], expected, at)
            at_end = len(stream.getvalue())
        p.stop()
        self.assertEqual(stream.getvalue()[at_end:], '\r' + ' ' * len('zotpack: x (3 s)') + '\r')

    def test_line_fits_the_terminal(self):
        master, slave = pty.openpty()
        try:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 20, 0, 0))
            stream = os.fdopen(os.dup(slave), 'w')
            clock = FakeClock()
            p = progress.Progress(stream, clock)
            p.stage('collecting libraries')
            clock.now += 5
            self.assertEqual(p.line(), 'zotpack: collecting')
            stream.close()
        finally:
            os.close(master)
            os.close(slave)

    def test_shown_only_on_terminals_and_not_quiet(self):
        master, slave = pty.openpty()
        tty_out = os.fdopen(os.dup(slave), 'w')
        rfd, wfd = os.pipe()
        pipe_out = os.fdopen(wfd, 'w')
        saved = sys.stdout, sys.stderr
        try:
            for out, err, quiet, shown in ((tty_out, tty_out, False, True),
                                           (tty_out, tty_out, True, False),
                                           (pipe_out, tty_out, False, False),
                                           (tty_out, pipe_out, False, False)):
                sys.stdout, sys.stderr = out, err
                line = progress.for_terminal(quiet)
                self.assertEqual(line is not None, shown, (out, err, quiet))
        finally:
            sys.stdout, sys.stderr = saved
            for f in (tty_out, pipe_out):
                f.close()
            for fd in (master, slave, rfd):
                os.close(fd)

    def test_build_on_a_terminal_shows_what_it_shows_elsewhere(self):
        write(os.path.join(self.tmp, 'prog.py'), 'import json, xml.dom.minidom\n')
        plain = self.zotpack('-o', 'plain/prog', 'prog.py')
        self.assertEqual(plain[0], 0, plain)
        status, data = on_terminal([ZOTPACK, '-o', 'tty/prog', 'prog.py'], self.tmp)
        self.assertEqual(status, 0, data)
        lines = screen(data)
        expected = (plain[2] + plain[1].replace('plain/prog', 'tty/prog')).split('\n')
        self.assertEqual(lines, expected)
        # Every draw of the line is one line: no newline inside.
        for piece in re.findall(r'\rzotpack: [^\r\n]*\(\d+ s\)', data):
            self.assertNotIn('\n', piece)
        self.assertEqual(on_terminal([ZOTPACK, '-q', '-o', 'quiet/prog', 'prog.py'], self.tmp),
                         (0, ''))


OPTIMISED = '''
    import sys


    def main():
        """A docstring."""


    try:
        assert False, 'asserted'
        print 'asserts do not run'
    except AssertionError, e:
        print 'asserts run:', e
    print 'optimize', sys.flags.optimize, '__debug__', __debug__
    print 'docstring', main.__doc__
'''


class OptionTests(Fixture):
    """--option O freezes a program that runs as under python2.7 -O."""

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'opt.py'), OPTIMISED)
        cls.freeze('-q', '--option', 'O', '-o', 'optimised/opt', 'opt.py')
        cls.freeze('-q', '-o', 'plain/opt', 'opt.py')

    def test_asserts_do_not_run_under_O(self):
        seen = []
        for exe, flags in (('optimised/opt', ['-O']), ('plain/opt', [])):
            expected = run([PYTHON] + flags + [os.path.join(self.tmp, 'opt.py')], self.elsewhere)
            self.assertEqual(expected[0], 0, expected)
            seen.append(expected[1])
            self.assertEqual(self.run_frozen(os.path.join(self.tmp, exe)), expected, exe)
        # The two interpreters' runs differ, so each comparison tells.
        self.assertNotEqual(seen[0], seen[1])


# A program that tells which interpreter runs it.
WHICH = 'import sys\nprint("%d.%d" % sys.version_info[:2])\n'
# Python 3 code: does not compile under 2.7.
PY3_ONLY = 'import sys\nprint(f"{sys.version_info[0]}")\n'


class InterpreterChoiceTests(Fixture):
    """The interpreter is named as users name it: a command on PATH, the
    activated virtual environment's; what a user is told when it cannot
    serve says what to do."""

    python = PYTHON3  # the frozen programs' installation, hidden when they run

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'which.py'), WHICH)
        write(os.path.join(cls.tmp, 'py3only.py'), PY3_ONLY)
        # A directory holding `python3`, the 3.x interpreter, first on PATH.
        cls.bin = os.path.join(cls.tmp, 'bin')
        os.mkdir(cls.bin)
        os.symlink(PYTHON3, os.path.join(cls.bin, 'python3'))
        cls.path = cls.bin + os.pathsep + os.environ.get('PATH', os.defpath)
        cls.version = run([PYTHON3, os.path.join(cls.tmp, 'which.py')])[1]

    @classmethod
    def command(cls, *args, **kw):
        """build/zotpack `args` in the class's directory, with no --python but
        what `args` give."""
        cls.warm()
        return zotkit.zotpack(args, cls.tmp, kw.get('env'))

    def test_python_named_as_a_command_on_path(self):
        status, out, err = self.command('-q', '--python', 'python3', '-o', 'named/which',
                                        'which.py', env={'PATH': self.path})
        self.assertEqual((status, out, err), (0, '', ''))
        self.assertEqual(self.run_frozen(os.path.join(self.tmp, 'named', 'which')),
                         (0, self.version, ''))
        self.assertEqual(self.command('-q', '--python', 'no-such-python', 'which.py'),
                         (1, '', 'zotpack: error: cannot run the interpreter no-such-python: '
                                 'no such command on PATH\n'))

    def test_activated_virtual_environment(self):
        venv = os.path.join(self.tmp, 'venv')
        subprocess.check_call([PYTHON3, '-m', 'venv', '--without-pip', venv])
        env = {'VIRTUAL_ENV': venv,
               'PATH': os.path.join(venv, 'bin') + os.pathsep + os.environ.get('PATH', '')}
        plain = run([os.path.join(venv, 'bin', 'python'), os.path.join(self.tmp, 'which.py')])
        self.assertEqual(plain, (0, self.version, ''))
        status, out, err = self.command('-q', '-o', 'venv/which', 'which.py', env=env)
        self.assertEqual((status, out, err), (0, '', ''))
        self.assertEqual(self.run_frozen(os.path.join(self.tmp, 'venv', 'which')), plain)

    def test_python3_script_under_the_default(self):
        status, out, err = self.command('-q', 'py3only.py', env={'PATH': self.path})
        self.assertEqual((status, out, err), (1, '', (
            'zotpack: error: cannot compile py3only.py, line 2: invalid syntax\n'
            'zotpack: py3only.py compiles as Python 3: freeze it for Python 3 with '
            '--python python3\n')))
        # Python 2 code that does not compile gets no such line.
        write(os.path.join(self.tmp, 'broken.py'), 'import sys\nprint(\n')
        status, out, err = self.command('-q', 'broken.py', env={'PATH': self.path})
        self.assertEqual((status, err.count('\n'), err.startswith(
            'zotpack: error: cannot compile broken.py')), (1, 1, True))

    def test_interpreter_without_its_library(self):
        # The build configuration names a library directory that holds no
        # library: the package an interpreter installed by Debian's
        # packages needs, else the build option.
        def config(name):
            return {'LIBDIR': os.path.join(self.tmp, 'no-lib')}.get(name, sysconfig_var(name))
        name = 'libpython2.7.so.1.0'
        for owner, message in (
                (lambda path: 'python2.7-minimal', 'install it with `apt-get install '
                                                   'libpython2.7`'),
                (lambda path: None, '(build it with --enable-shared)')):
            with self.assertRaises(Failure) as cm:
                collect.interpreter_library(config, owner)
            self.assertEqual(str(cm.exception), 'the interpreter %s has no shared library %s%s'
                             % (sys.executable, name, (': ' if 'apt' in message else ' ')
                                + message))
        # dpkg knows Debian's own interpreter, not pyenv's.
        if os.path.exists('/usr/bin/python3'):
            self.assertNotEqual(interpreter.debian_package('/usr/bin/python3'), None)
        self.assertEqual(interpreter.debian_package(PYTHON), None)


def sysconfig_var(name):
    """This interpreter's build configuration variable `name`."""
    import sysconfig
    return sysconfig.get_config_var(name)


class InstallTests(Fixture):
    """The installed command, started from any directory with no
    environment, freezes a program that runs as under python2.7."""

    @classmethod
    def prepare(cls):
        build_dir = os.path.dirname(os.path.realpath(ZOTPACK))
        cls.prefix = os.path.join(cls.tmp, 'prefix')
        status, out, err = run(['cmake', '--install', build_dir, '--prefix', cls.prefix],
                               cls.tmp)
        if status != 0:
            raise AssertionError('cmake --install failed:\n%s%s' % (out, err))
        write(os.path.join(cls.tmp, 'src', 'hello.py'),
              'import json, sys\nprint json.dumps(sys.argv[1:])\n')
        # What the installation holds before any run of the command.
        cls.installed = []
        for root, dirs, names in os.walk(cls.prefix):
            cls.installed += [os.path.relpath(os.path.join(root, n), cls.prefix) for n in names]

    def test_installed_layout(self):
        files = self.installed
        for rel in ('bin/zotpack', 'lib/zot/zotrun', 'lib/zot/AES.so', 'lib/zot/_zotinit.so',
                    'lib/zot/tool/main.py', 'lib/zot/tool/zotpack/cli.py',
                    'lib/zot/tool/zotpack/runtime/_zotboot.py'):
            self.assertIn(rel, files)
        self.assertEqual([f for f in files if f.endswith(('.pyc', '.pyo'))], [])

    def test_installed_command_works_anywhere(self):
        link_dir = os.path.join(self.tmp, 'links')
        os.mkdir(link_dir)
        os.symlink(os.path.join(self.prefix, 'bin', 'zotpack'), os.path.join(link_dir, 'zp'))
        # No variable but PATH and a HOME of the test's own (the build
        # cache goes below it: HOME/.cache/zotpack/build).
        home = os.path.join(self.tmp, 'home')
        os.mkdir(home)
        env = {'PATH': '/usr/bin:/bin', 'HOME': home}
        for i, cmd in enumerate((os.path.join(self.prefix, 'bin', 'zotpack'),
                                 os.path.join(link_dir, 'zp'))):
            work = os.path.join(self.tmp, 'work%d' % i)
            os.mkdir(work)
            p = subprocess.Popen([cmd, '-q', '--encrypt', '../src/hello.py'], cwd=work, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = p.communicate()
            self.assertEqual((p.returncode, out, err), (0, '', ''), cmd)
            expected = self.run_plain(os.path.join(self.tmp, 'src', 'hello.py'), ['a', 'b c'])
            got = self.run_frozen(os.path.join(work, 'dist', 'hello'), ['a', 'b c'])
            self.assertEqual(got, expected, cmd)
        self.assertTrue(os.path.isdir(os.path.join(home, '.cache', 'zotpack', 'build')))


if __name__ == '__main__':
    zotkit.main()
