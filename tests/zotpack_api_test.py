# Tests of the build tool's callable API, in this process: zotpack.freeze
# and the command line's zotpack.cli.main, driven as a program of the
# user's would (main with no main script: nothing is re-executed).
# `zotpack_api_test.py GROUP` runs one group; the file runs under 2.7 and
# 3.x alike, and freezes for the interpreter it runs under.
#
# A program frozen in-process runs with the interpreter's installation
# hidden and must do what it does under the plain interpreter; the Frozen
# that freeze returns must say what the package, read back independently,
# holds; bad arguments fail with the messages the command line prints.
import os
import re
import signal
import sys

import zotkit
from zotkit import (AES_MODULE, BUILD_DIR, INIT_MODULE, PY3, Captured, Fixture, Package,
                    archive_names, write)

zotkit.fixed_hash_seed()

import zotpack  # noqa: E402
from zotpack import cli, elf  # noqa: E402

# This build's launcher, and its C modules for this interpreter's major
# version (zotkit), as the command line takes them from the environment.
LAUNCHER = os.path.join(BUILD_DIR, 'zotrun')
SUFFIX = '3' if PY3 else ''
ENVIRONMENT = {'ZOTPACK_LAUNCHER': LAUNCHER, 'ZOTPACK_INIT_MODULE' + SUFFIX: INIT_MODULE,
               'ZOTPACK_AES_MODULE' + SUFFIX: AES_MODULE}
TOOLS = dict(launcher=LAUNCHER, init_module=INIT_MODULE)
USAGE = 'usage: zotpack [options] SCRIPT\n'

APP = '''
    import json
    import os
    import pkgutil
    import sys
    import zlib

    import shapes
    from shapes import area

    try:
        import no_such_module_here
    except ImportError:
        no_such_module_here = None


    def main(args):
        print('args %r' % (args,))
        print(json.dumps({'square': area.square(3), 'crc': zlib.crc32(b'zot')}, sort_keys=True))
        print('colors %r' % (pkgutil.get_data('shapes', 'data/colors.txt').split(),))
        with open(os.path.join(os.path.dirname(shapes.__file__), 'extra.txt')) as f:
            print('extra ' + f.read().strip())
        print('optional %r' % (no_such_module_here,))
        return 3 if 'exit' in args else 0


    if __name__ == '__main__':
        sys.exit(main(sys.argv[1:]))
'''

# freeze's arguments for APP, beside the launcher and the C modules.
APP_ARGUMENTS = dict(add_data=['src/shapes/extra.txt:shapes'],
                     add_resources=['src/shapes/data/colors.txt:shapes/data'])


class InDirectory(Fixture):
    """The class's directory (zotkit.Fixture), its `work` the current
    directory while its tests run (freeze takes relative paths from
    there); builds for this interpreter, from the warm build cache."""

    directory = 'work'
    python = sys.executable

    @classmethod
    def setUpClass(cls):
        super(InDirectory, cls).setUpClass()
        cls.work = os.path.join(cls.tmp, cls.directory)

    @classmethod
    def write_app(cls):
        write('src/app.py', APP)
        write('src/shapes/__init__.py', '')
        write('src/shapes/area.py', 'def square(n):\n    return n * n\n')
        write('src/shapes/data/colors.txt', 'red green\n')
        write('src/shapes/extra.txt', 'extracted\n')


class Recorder(object):
    """A progress line that records what the build asks of it."""

    def __init__(self):
        self.calls = []

    def start(self):
        self.calls.append(('start',))

    def stage(self, text):
        self.calls.append(('stage', text))

    def message(self, text):
        self.calls.append(('message', text))

    def stop(self):
        self.calls.append(('stop',))


class FreezeTests(InDirectory):
    """A program frozen by zotpack.freeze in this process, as one file and
    encrypted with a side file: it runs hidden as under the plain interpreter, and
    the Frozen describes the package. The progress line freeze is given
    names each stage; bad arguments are refused with the command line's
    messages and nothing left behind."""

    @classmethod
    def prepare(cls):
        cls.warm()
        cls.write_app()
        write('good.py', 'print("good")\n')
        write('bad.py', 'print("a")\nx = = 1\n')
        write('prog.py', 'import absent_mod\n')
        with Captured() as cls.said:
            cls.one = zotpack.freeze('src/app.py', **dict(APP_ARGUMENTS, **TOOLS))
            cls.side = zotpack.freeze('src/app.py', output='side/app', side_file=True,
                                      options=['u'], encrypt=True, aes_module=AES_MODULE,
                                      **dict(APP_ARGUMENTS, **TOOLS))

    def test_nothing_printed(self):
        # The optional import is no warning; the summary is the command
        # line's.
        self.assertEqual((self.said.out, self.said.err), ('', ''))

    def test_frozen_program_runs_as_under_the_interpreter(self):
        for args in ([], ['a', 'b c'], ['exit']):
            plain = self.run_plain(os.path.join(self.work, 'src', 'app.py'), args)
            self.assertEqual(plain[0], 3 if args == ['exit'] else 0, plain)
            for frozen in (self.one, self.side):
                got = self.run_frozen(os.path.join(self.work, frozen.output), args)
                self.assertEqual(got[:2], plain[:2], (frozen.output, args, got[2]))

    def test_outputs(self):
        self.assertEqual((self.one.output, self.one.side_file), ('dist/app', None))
        self.assertEqual(self.one.size, os.path.getsize('dist/app'))
        self.assertEqual((self.side.output, self.side.side_file), ('side/app', 'side/app.pkg'))
        self.assertEqual(self.side.size,
                         os.path.getsize('side/app') + os.path.getsize('side/app.pkg'))

    def test_entries_and_files_as_the_package_holds_them(self):
        for frozen in (self.one, self.side):
            package = Package(frozen.side_file or frozen.output)
            order = [e.name for e in package.entries]
            entries = dict((n, (package.named(n).type, package.named(n).form,
                                package.content(n))) for n in order)
            # The package read back gives an entry's bytes extracted, or
            # stored when they are encrypted (form 2); stored plain (form
            # 0), they are the same.
            self.assertEqual([(t, n, form, stored if form == 2 else length)
                              for t, n, stored, length, form in frozen.entries],
                             [(entries[n][0], n, entries[n][1], len(entries[n][2]))
                              for n in order])
            self.assertEqual([(n, stored) for t, n, stored, length, form in frozen.entries
                              if form == 0],
                             [(n, len(entries[n][2])) for n in order if entries[n][1] == 0])
            self.assertEqual([(n, t, length) for n, t, length, kind in frozen.files],
                             [(n, entries[n][0], len(entries[n][2])) for n in order
                              if entries[n][0] in 'bx'])
        self.assertEqual([e[:2] for e in self.side.entries if e[0] == 'o'], [('o', 'u')])
        self.assertEqual([e[1] for e in self.side.entries if e[4] == 2],
                         ['_zotimport', '_zotboot', self.side.entries[-1][1]])
        self.assertIn(('AES.so', 'b', 'extension'),
                      [(n, t, kind) for n, t, length, kind in self.side.files])
        kinds = dict((n, kind) for n, t, length, kind in self.one.files)
        library = [n for n in kinds if n.startswith('libpython')]
        self.assertEqual(len(library), 1, library)
        self.assertEqual([kinds[n] for n in ('shapes/extra.txt', 'shapes/data/colors.txt',
                                             library[0], '_zotinit.so')],
                         ['data', 'package data', 'library', 'extension'])
        self.assertIn(self.one.newest_glibc[1], kinds)

    def test_modules_as_the_archive_holds_them(self):
        archive = Package(self.one.output).content('modules')
        self.assertEqual(self.one.archive_size, len(archive))
        items = archive_names(archive)
        self.assertEqual(self.one.modules, sorted(n for kind, n in items if kind in 'mpen'))
        self.assertTrue(set(['shapes', 'shapes.area', 'json']) <= set(self.one.modules))
        self.assertTrue(set(self.one.modules) <= set(self.one.collected))
        self.assertIn(('d', 'shapes/data/colors.txt'), items)
        self.assertTrue(0 < self.one.compiled_size)

    def test_missing_modules(self):
        self.assertEqual([(m.name, m.optional, m.own) for m in self.one.missing
                          if m.name == 'no_such_module_here'],
                         [('no_such_module_here', True, False)])

    # freeze's arguments and the message refusing them.
    INIT_VARIABLE = 'ZOTPACK_INIT_MODULE' + SUFFIX
    AES_VARIABLE = 'ZOTPACK_AES_MODULE' + SUFFIX
    CASES = (
        (('missing.py',), {}, 'script not found: missing.py'),
        (('good.py',), dict(name='a/b'), "bad program name: 'a/b'"),
        (('good.py',), dict(launcher=None),
         'the launcher executable is not found (ZOTPACK_LAUNCHER=); run build/zotpack'),
        (('good.py',), dict(launcher='nowhere/zotrun'),
         'the launcher executable is not found (ZOTPACK_LAUNCHER=nowhere/zotrun); '
         'run build/zotpack'),
        (('good.py',), dict(init_module=None),
         'the start-up module _zotinit.so is not found (%s=); run build/zotpack' % INIT_VARIABLE),
        (('good.py',), dict(encrypt=True),
         '--encrypt needs the cipher module AES.so (%s=)' % AES_VARIABLE),
        (('good.py',), dict(encrypt=True, aes_module='nowhere/AES.so'),
         '--encrypt needs the cipher module AES.so (%s=nowhere/AES.so)' % AES_VARIABLE),
        (('good.py',), dict(options=['u', '']), '--option needs a value'),
        (('good.py',), dict(options=['O']),
         "an 'O' option needs the modules compiled optimised: freeze under python -O"),
        (('good.py',), dict(hidden_imports='json'),
         "hidden_imports takes a list of strings, not the string 'json'"),
        (('good.py',), dict(add_data='good.py:.'),
         "add_data takes a list of strings, not the string 'good.py:.'"),
        (('good.py',), dict(add_data=['good.py']), "--add-data needs SRC:DEST, got 'good.py'"),
        (('good.py',), dict(add_resources=['absent.txt:.']),
         '--add-resource: no such file or directory: absent.txt'),
        (('good.py',), dict(add_binaries=['good.py:../up']),
         '--add-binary: DEST must be a directory inside the work directory: ../up'),
        (('good.py',), dict(output='good.py'),
         'the output good.py is the input good.py; choose another with -o'),
        (('bad.py',), {}, 'cannot compile bad.py, line 2: invalid syntax'),
        (('good.py',), dict(hidden_imports=['no_such_module']),
         'hidden import not found: no_such_module'),
        (('good.py',), dict(collect=['no_such_package']),
         '--collect: package not found: no_such_package'),
        (('prog.py',), dict(strict=True),
         'module not found: absent_mod (imported by prog.py)'),
        (('good.py',), dict(rules=['absent.ini']),
         'cannot read rules file absent.ini: No such file or directory'),
    )

    def test_bad_arguments(self):
        before = sorted(os.listdir('.'))
        for args, kwargs, message in self.CASES:
            with Captured():
                try:
                    zotpack.freeze(*args, **dict(TOOLS, **kwargs))
                except zotpack.Failure as e:
                    failure = str(e)
                else:
                    failure = None
            self.assertEqual(failure, message, (args, kwargs))
            self.assertEqual(sorted(os.listdir('.')), before, (args, kwargs))

    def test_progress_line_names_the_stages(self):
        line = Recorder()
        with Captured() as said:
            frozen = zotpack.freeze('prog.py', output='out/prog', progress=line, **TOOLS)
        self.assertEqual(frozen.output, 'out/prog')
        self.assertEqual(said.err, '')
        self.assertEqual(line.calls, [
            ('start',), ('stage', 'finding modules'),
            ('message', 'zotpack: warning: module not found: absent_mod (imported by prog.py)\n'),
            ('stage', 'compiling modules'), ('stage', 'collecting libraries'),
            ('stage', 'compressing entries'), ('stage', 'writing out/prog'), ('stop',)])


class CommandLineTests(InDirectory):
    """cli.main in this process, as a program would call it: usage errors,
    --version, --list, a build and its errors, with the output and
    statuses of the zotpack command."""

    @classmethod
    def prepare(cls):
        cls.warm()
        cls.write_app()
        cls.saved_environment = dict((k, os.environ.get(k)) for k in ENVIRONMENT)
        os.environ.update(ENVIRONMENT)
        with Captured():
            cls.frozen = zotpack.freeze('src/app.py', **dict(APP_ARGUMENTS, **TOOLS))

    @classmethod
    def tearDownClass(cls):
        for k, value in cls.saved_environment.items():
            if value is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = value
        super(CommandLineTests, cls).tearDownClass()

    def main(self, *argv):
        """(status, stdout, stderr) of cli.main(argv); a usage error's
        SystemExit gives its code."""
        with Captured() as said:
            try:
                status = cli.main(list(argv))
            except SystemExit as e:
                status = e.code
        return status, said.out, said.err

    def test_usage_errors(self):
        for argv, message in (
                ([], 'no script given'),
                (['--frobnicate', 'good.py'], 'unrecognized arguments: --frobnicate'),
                (['--pyth', 'X', 'good.py'], 'unrecognized arguments: --pyth good.py')):
            self.assertEqual(self.main(*argv), (2, '', USAGE + 'zotpack: error: %s\n' % message),
                             argv)

    def test_version(self):
        status, out, err = self.main('--version')
        self.assertEqual((status, err), (0, ''))
        self.assertEqual(out, 'zotpack %s (Python %s)\n'
                         % (zotpack.VERSION, '%d.%d.%d' % sys.version_info[:3]))

    def test_list_says_what_freeze_returned(self):
        status, out, err = self.main('--list', 'dist/app')
        self.assertEqual((status, err), (0, ''))
        lines = out.splitlines()
        start, length = re.match(r'dist/app: package at offset (\d+), (\d+) bytes$',
                                 lines[0]).groups()
        self.assertEqual(int(start) + int(length), self.frozen.size)
        # The entries' bytes, a table record of 18 bytes and the
        # NUL-terminated name per entry, 24 bytes of cookie.
        self.assertEqual(int(length), sum(e[2] + 18 + len(e[1]) + 1 for e in self.frozen.entries)
                         + 24)
        self.assertEqual(lines[2].split(),
                         ['type', 'form', 'stored', 'extracted', 'offset', 'name'])
        forms = {0: 'plain', 1: 'zlib', 2: 'aes'}
        rows = [line.split(None, 5) for line in lines[3:-1]]
        self.assertEqual([(r[0], r[1], int(r[2]), int(r[3]), r[5]) for r in rows],
                         [(t, forms[form], stored, length, n)
                          for t, n, stored, length, form in self.frozen.entries])
        self.assertEqual(lines[-1], 'runs on: ' + elf.describe_glibc(self.frozen.newest_glibc))

    def test_list_of_a_file_without_package(self):
        write('plain.txt', 'not a package\n')
        self.assertEqual(self.main('--list', 'plain.txt'),
                         (1, '', 'zotpack: error: not a zot package: plain.txt\n'))

    def test_build_gives_what_freeze_gives(self):
        disposition = signal.getsignal(signal.SIGINT)
        status, out, err = self.main('-o', 'cli/app', '--add-data', 'src/shapes/extra.txt:shapes',
                                     '--add-resource', 'src/shapes/data/colors.txt:shapes/data',
                                     'src/app.py')
        self.assertEqual((status, err), (0, ''))
        self.assertEqual(signal.getsignal(signal.SIGINT), disposition)
        with open('cli/app', 'rb') as f:
            with open('dist/app', 'rb') as g:
                self.assertTrue(f.read() == g.read())
        lines = out.splitlines()
        self.assertTrue(re.match(r'zotpack: %d modules \(\d+\.\d [KM]B compiled\) in a module '
                                 r'archive of \d+\.\d [KM]B$' % len(self.frozen.collected),
                                 lines[0]), lines[0])
        self.assertIn('zotpack: 1 data files (10 B)', lines)
        self.assertEqual(lines[-2], 'zotpack: runs on '
                         + elf.describe_glibc(self.frozen.newest_glibc))
        self.assertTrue(re.match(r'zotpack: wrote cli/app \(\d+\.\d MB\)$', lines[-1]), lines[-1])
        self.assertEqual(self.main('-q', '-o', 'quiet/app', 'src/app.py'), (0, '', ''))

    def test_build_errors(self):
        other = os.environ['ZOT_PYTHON3_EXE' if not PY3 else 'ZOT_PYTHON_EXE']
        for argv, message in (
                (['missing.py'], 'script not found: missing.py'),
                (['--python', '/nonexistent/python', 'src/app.py'],
                 'cannot run the interpreter /nonexistent/python: No such file or directory'),
                (['--python', other, 'src/app.py'],
                 '--python %s is not this interpreter (%s): run in-process, zotpack freezes for '
                 'the interpreter it runs in' % (other, sys.executable))):
            self.assertEqual(self.main(*argv), (1, '', 'zotpack: error: %s\n' % message), argv)
        os.environ.pop('ZOTPACK_LAUNCHER')
        try:
            self.assertEqual(self.main('src/app.py'), (1, '', 'zotpack: error: the launcher '
                                                       'executable is not found '
                                                       '(ZOTPACK_LAUNCHER=); run build/zotpack\n'))
        finally:
            os.environ['ZOTPACK_LAUNCHER'] = LAUNCHER


class Py3FreezeTests(FreezeTests):
    """FreezeTests, the group run under Python 3."""


class Py3CommandLineTests(CommandLineTests):
    """CommandLineTests, the group run under Python 3."""


if __name__ == '__main__':
    zotkit.main()
