# Tests of the build tool zotpack (build/zotpack), run by ctest under the
# build's python2.7: `zotpack_test.py GROUP` runs one group of tests.
#
# Every frozen program runs with the interpreter's installation hidden
# (see zotkit.py). Programs nobody here wrote (standard-library tools, the
# interpreter's own regression tests) run frozen and under plain
# python2.7; their output and exit status must agree. Each fixture is
# frozen once, in its own temporary directory, with zotpack started in
# that directory.
import imp
import os
import re
import shutil
import signal
import socket
import subprocess

import zotkit
from zotkit import BUILD_DIR, PREFIX, Fixture, Package, write

STDLIB = os.path.join(PREFIX, 'lib', 'python2.7')


APP = '''
    import json
    import os
    import pkgutil
    import ssl
    import sys
    import zlib

    import shapes
    from shapes import area


    def main(args):
        if args[:1] == ['workdir']:
            for root, dirs, files in os.walk(sys._zot_workdir):
                for f in files:
                    print os.path.relpath(os.path.join(root, f), sys._zot_workdir)
            return 0
        print 'args', args
        print json.dumps({'square': area.square(3), 'crc': zlib.crc32('zot')}, sort_keys=True)
        print 'ssl', ssl.OPENSSL_VERSION_INFO[0] >= 1, ssl.PROTOCOL_SSLv23 >= 0
        print 'colors', pkgutil.get_data('shapes', 'data/colors.txt').split()
        print 'extra', pkgutil.get_data('shapes', 'extra.txt').strip()
        print 'modules', [m[1] for m in pkgutil.iter_modules([os.path.dirname(shapes.__file__)])]
        print 'unicode', repr(u'caf\\xe9'.encode('utf-8').decode('utf-8'))
        print 'latin', u'caf\\xe9'.encode('latin-1') == 'caf\\xe9'
        print 'package file', os.path.basename(shapes.__file__)[:11]
        print 'environment', '_ZOTPASS2' in os.environ
        if 'fail' in args:
            shapes.fail()
        if 'exit' in args:
            sys.exit(3)
        return 0


    if __name__ == '__main__':
        sys.exit(main(sys.argv[1:]))
'''

SHAPES = '''
    def fail():
        raise ValueError('boom')
'''


class AppTests(Fixture):
    """A program using json, zlib, ssl and a package of its own, frozen as
    one file, with a side file and encrypted."""

    VARIANTS = (('one-file', []), ('side-file', ['--side-file']), ('encrypted', ['--encrypt']))

    @classmethod
    def prepare(cls):
        src = os.path.join(cls.tmp, 'src')
        write(os.path.join(src, 'app.py'), APP)
        write(os.path.join(src, 'shapes', '__init__.py'), SHAPES)
        write(os.path.join(src, 'shapes', 'area.py'), 'def square(n):\n    return n * n\n')
        write(os.path.join(src, 'shapes', 'data', 'colors.txt'), 'red green\n')
        write(os.path.join(src, 'shapes', 'extra.txt'), 'extracted\n')
        cls.src = src
        for name, opts in cls.VARIANTS:
            cls.freeze('-q', '-o', 'out/%s/app' % name, '--add-resource',
                       'src/shapes/data/colors.txt:shapes/data', '--add-data',
                       'src/shapes/extra.txt:shapes', *(opts + ['src/app.py']))

    def exe(self, variant):
        return os.path.join(self.tmp, 'out', variant, 'app')

    def test_frozen_runs_as_under_python(self):
        for args in ([], ['a', 'b c'], ['exit']):
            expected = self.run_plain(os.path.join(self.src, 'app.py'), args)
            self.assertEqual(expected[0], 3 if args == ['exit'] else 0, expected)
            for variant, _ in self.VARIANTS:
                got = self.run_frozen(self.exe(variant), args)
                self.assertEqual(got[:2], expected[:2], (variant, args, got[2]))

    def test_uncaught_exception_reports_original_names_and_ends_with_1(self):
        lines = APP.splitlines()
        main_line = [i for i, l in enumerate(lines) if 'sys.exit(main(' in l][0]
        call_line = [i for i, l in enumerate(lines) if 'shapes.fail()' in l][0]
        expected = ('Traceback (most recent call last):\n'
                    '  File "app.py", line %d, in <module>\n'
                    '  File "app.py", line %d, in main\n'
                    '  File "WORK/shapes/__init__.py", line 2, in fail\n'
                    'ValueError: boom\n' % (main_line, call_line))
        plain = self.run_plain('app.py', ['fail'], cwd=self.src)
        self.assertEqual(plain[0], 1)
        self.assertEqual(plain[2].splitlines()[-1], 'ValueError: boom')
        for variant, _ in self.VARIANTS:
            status, out, err = self.run_frozen(self.exe(variant), ['fail'])
            # A module is named by its path in the work directory.
            err = re.sub(r'File "/[^"]*/_ZOT\w+/', 'File "WORK/', err)
            self.assertEqual((status, out, err), (1, plain[1], expected), variant)

    def test_start_up_extracts_only_shared_libraries(self):
        for variant, _ in self.VARIANTS:
            status, out, err = self.run_frozen(self.exe(variant), ['workdir'])
            self.assertEqual(status, 0, err)
            files = sorted(out.split())
            self.assertIn('libpython2.7.so.1.0', files)
            self.assertIn('zlib.so', files)
            self.assertIn('_ssl.so', files)
            self.assertIn('libssl.so.3', files)
            self.assertEqual((variant, 'AES.so' in files), (variant, variant == 'encrypted'))
            others = [f for f in files if not re.search(r'\.so(\.\d+)*$', f)]
            # The package's data files (one also named by --add-data),
            # nothing compiled.
            self.assertEqual(others, ['shapes/data/colors.txt', 'shapes/extra.txt'], variant)

    def test_runs_through_a_symbolic_link_and_with_a_relative_path(self):
        link = os.path.join(self.elsewhere, 'linked')
        os.symlink(self.exe('one-file'), link)
        try:
            expected = self.run_plain(os.path.join(self.src, 'app.py'), ['x'])
            self.assertEqual(self.run_frozen('./linked', ['x'])[:2], expected[:2])
        finally:
            os.unlink(link)


class StdlibToolTests(Fixture):
    """The standard library's own tools, run as programs."""

    TOOLS = {'jsontool': 'json/tool.py', 'calendar': 'calendar.py',
             'tabnanny': 'tabnanny.py', 'pydoc': 'pydoc.py'}
    CASES = (
        ('jsontool', ['good.json']),
        ('jsontool', ['bad.json']),
        ('calendar', ['2024', '2']),
        ('calendar', ['-w', '3', '1999']),
        ('calendar', ['-t', 'html', '2001']),
        ('calendar', ['1', '2', '3', '4']),
        ('tabnanny', ['mixed.py']),
        ('tabnanny', ['-v', 'clean.py']),
        ('pydoc', ['shapes']),
        ('pydoc', ['no_such_module_here']),
    )

    @classmethod
    def prepare(cls):
        tools = os.path.join(cls.tmp, 'tools')
        os.mkdir(tools)
        for name, rel in cls.TOOLS.items():
            shutil.copy(os.path.join(STDLIB, rel), os.path.join(tools, name + '.py'))
            cls.freeze('-q', 'tools/%s.py' % name)
        work = cls.elsewhere
        write(os.path.join(work, 'good.json'), '{"b": [1, 2.5, null], "a": "x\\u00e9"}\n')
        write(os.path.join(work, 'bad.json'), '{"b": [1, 2,\n')
        write(os.path.join(work, 'mixed.py'), 'if 1:\n        x = 1\n\ty = 2\n')
        write(os.path.join(work, 'clean.py'), 'if 1:\n    x = 1\n')
        write(os.path.join(work, 'shapes.py'), '''
            """Shapes and their areas."""


            class Square(object):
                """A square of side n."""

                def area(self, n):
                    """The area."""
                    return n * n
            ''')

    def test_tools_behave_as_under_python(self):
        for name, args in self.CASES:
            expected = self.run_plain(os.path.join(self.tmp, 'tools', name + '.py'), args)
            got = self.run_frozen(os.path.join(self.tmp, 'dist', name), args)
            self.assertEqual(got[:2], expected[:2], (name, args, got[2], expected[2]))
            # A tool names itself after its file: NAME frozen, NAME.py under
            # python2.7; its message is otherwise the same.
            self.assertEqual(got[2].splitlines()[-1:],
                             expected[2].replace(name + '.py', name).splitlines()[-1:],
                             (name, args))


RUNNER = '''
    import sys
    import unittest


    def main(names):
        status = 0
        for name in names:
            module = __import__('test.' + name, fromlist=['*'])
            result = unittest.TestResult()
            unittest.TestLoader().loadTestsFromModule(module).run(result)
            print '%s: ran %d, failures %d, errors %d, skipped %d' % (
                name, result.testsRun, len(result.failures), len(result.errors),
                len(result.skipped))
            for test, _ in result.failures + result.errors:
                print '  failed:', test
            if not result.wasSuccessful():
                status = 1
        return status


    if __name__ == '__main__':
        sys.exit(main(sys.argv[1:]))
'''


class RegressionSuiteTests(Fixture):
    """Modules of the interpreter's test package run through a frozen
    runner and through the same runner under python2.7."""

    MODULES = ('test_base64', 'test_binascii', 'test_bisect', 'test_collections',
               'test_csv', 'test_difflib', 'test_fnmatch', 'test_heapq',
               'test_shlex', 'test_string', 'test_StringIO', 'test_struct', 'test_textwrap',
               'test_zlib')

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'runner.py'), RUNNER)
        opts = []
        for m in cls.MODULES:
            opts += ['--hidden-import', 'test.' + m]
        # What the modules import by name at run time; the data file that
        # test_difflib finds next to its own __file__ comes as package data.
        opts += ['--hidden-import', 'sets']
        cls.freeze('-q', *(opts + ['runner.py']))

    def test_modules_give_the_same_results(self):
        # All in one process each way, as regrtest runs them without -j.
        expected = self.run_plain(os.path.join(self.tmp, 'runner.py'), self.MODULES)
        got = self.run_frozen(os.path.join(self.tmp, 'dist', 'runner'), self.MODULES)

        def results(out):
            """{module: its lines} of the runner's output."""
            found = {}
            for line in out.splitlines():
                if not line.startswith(' '):
                    module = line.split(':')[0]
                found.setdefault(module, []).append(line)
            return found
        plain = results(expected[1])
        for m in self.MODULES:
            self.assertRegexpMatches(plain[m][0], r'^%s: ran [1-9]' % m)
        frozen = results(got[1])
        self.maxDiff = None
        self.assertEqual([(m, plain[m], frozen.get(m)) for m in self.MODULES
                          if frozen.get(m) != plain[m]], [])
        self.assertEqual(got[0], expected[0], got[2])


class ListTests(Fixture):
    """--list (cli.main in this process) prints the table of what zotpack
    wrote, and its cookie."""

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'hi.py'), 'import zlib\nprint zlib.crc32("x")\n')
        cls.freeze('-q', 'hi.py')
        cls.freeze('-q', '--side-file', '--option', 'u', '-o', 'side/hi', 'hi.py')

    def expected_listing(self, path):
        package = Package(os.path.join(self.tmp, path))
        self.assertEqual(package.magic, b'ZOT\x0c\x0b\x0a\x0b\x0e')
        lines = ['%s: package at offset %d, %d bytes' % (path, package.start, package.length),
                 'cookie: length %d, table at %d, table length %d, pyvers %d'
                 % (package.length, package.toc, package.toclen, package.pyvers),
                 'type form      stored  extracted     offset  name']
        forms = {0: 'plain', 1: 'zlib', 2: 'aes'}
        for e in package.entries:
            lines.append('%-4s %-5s %10d %10d %10d  %s'
                         % (e.type, forms[e.form], e.stored, e.length, e.offset, e.name))
        lines.append('runs on: ' + self.newest_glibc(package))
        return '\n'.join(lines) + '\n', package

    def newest_glibc(self, package):
        """The oldest C library the package's libraries run on, as objdump
        reads their version needs: the first library needing the newest."""
        newest = None
        for name in package.names('b'):
            lib = os.path.join(self.tmp, 'entry.so')
            with open(lib, 'wb') as out:
                out.write(package.content(name))
            dump = subprocess.Popen(['objdump', '-T', lib], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE).communicate()[0]
            for m in re.finditer(r'\*UND\*.*\bGLIBC_([0-9.]+)', dump):
                version = tuple(int(n) for n in m.group(1).split('.'))
                if newest is None or version > newest[0]:
                    newest = (version, name)
        self.assertIsNotNone(newest)
        return 'glibc %s or newer (%s needs it)' % ('.'.join(map(str, newest[0])), newest[1])

    def test_build_says_the_oldest_c_library_as_the_listing_does(self):
        status, out, err = self.zotpack('-o', 'loud/hi', 'hi.py')
        self.assertEqual((status, err), (0, ''))
        said = [line for line in out.splitlines() if line.startswith('zotpack: runs on ')]
        listed = [line for line in self.main('--list', 'loud/hi')[1].splitlines()
                  if line.startswith('runs on: ')]
        self.assertEqual(len(said), 1)
        self.assertEqual(said[0][len('zotpack: runs on '):], listed[0][len('runs on: '):])

    def test_listing_of_executable_and_side_file(self):
        for path, side in (('dist/hi', False), ('side/hi.pkg', True)):
            expected, package = self.expected_listing(path)
            self.assertEqual(self.main('--list', path), (0, expected, ''))
            kinds = [(e.type, e.name) for e in package.entries if e.type != 'b']
            self.assertEqual(kinds, ([('o', 'u')] if side else []) + [
                ('m', '_zotimport'), ('m', '_zotboot'), ('z', 'modules'), ('s', 'hi')])
            names = package.names('b')
            self.assertEqual(names, sorted(names))
            self.assertTrue({'libpython2.7.so.1.0', 'zlib.so', 'libz.so.1'} <= set(names))
            self.assertFalse([n for n in names if re.match(r'lib(c|m|dl|pthread)\.so', n)])
            self.assertFalse([n for n in names if n.startswith('libpython3')])
            self.assertEqual(package.pyvers, 27)
            # The modules run before any script carry this interpreter's
            # header: its magic, then 4 bytes of zeros.
            for mod in ('_zotimport', '_zotboot'):
                self.assertEqual(package.content(mod)[:8], imp.get_magic() + b'\0' * 4)
        self.assertEqual(Package(os.path.join(self.tmp, 'side/hi.pkg')).start, 0)

    def test_output_to_a_reader_that_went_away(self):
        # As `zotpack --list F | head` leaves it once head has its lines:
        # the command ends as a standard tool does there, by SIGPIPE,
        # without a word.
        def into_closed_pipe(argv):
            read_end, write_end = os.pipe()
            os.close(read_end)
            p = subprocess.Popen(argv, cwd=self.tmp, stdout=write_end, stderr=subprocess.PIPE,
                                 preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_DFL))
            os.close(write_end)
            err = p.communicate()[1]
            return p.returncode, err
        expected = into_closed_pipe(['cat', 'hi.py'])
        self.assertEqual(expected, (-signal.SIGPIPE, b''))
        for args in (['--list', 'dist/hi'], ['--version'], ['--help']):
            self.assertEqual(into_closed_pipe([zotkit.ZOTPACK] + args), expected, args)

    def test_listing_of_a_file_without_package(self):
        self.assertEqual(self.main('--list', 'hi.py'),
                         (1, '', 'zotpack: error: not a zot package: hi.py\n'))
        self.assertEqual(self.main('--list', 'nothing'),
                         (1, '', 'zotpack: error: cannot read nothing: '
                                 'No such file or directory\n'))


class ErrorTests(Fixture):
    """Failures end with a message and a non-zero status, and leave no
    output behind: the command line's cases run by cli.main in this
    process; --version and --help by the command."""

    USAGE = 'usage: zotpack [options] SCRIPT\n'
    CASES = (
        (['missing.py'], 1, 'zotpack: error: script not found: missing.py\n'),
        (['bad.py'], 1, 'zotpack: error: cannot compile bad.py, line 2: invalid syntax\n'),
        (['imports_bad.py'], 1,
         'zotpack: error: cannot compile badmod.py, line 3: invalid syntax\n'),
        (['--frobnicate', 'good.py'], 2,
         USAGE + 'zotpack: error: unrecognized arguments: --frobnicate\n'),
        ([], 2, USAGE + 'zotpack: error: no script given\n'),
        (['-o', 'blocker/good', 'good.py'], 1,
         'zotpack: error: cannot write blocker/good: Not a directory\n'),
        (['--hidden-import', 'no_such_module', 'good.py'], 1,
         'zotpack: error: hidden import not found: no_such_module\n'),
        (['--add-data', 'absent.txt:.', 'good.py'], 1,
         'zotpack: error: --add-data: no such file or directory: absent.txt\n'),
        (['--add-data', 'good.py:../up', 'good.py'], 1,
         'zotpack: error: --add-data: DEST must be a directory inside the work directory: ../up\n'),
        (['--add-data', 'good.py', 'good.py'], 1,
         "zotpack: error: --add-data needs SRC:DEST, got 'good.py'\n"),
        # An interpreter of a version the tool does not freeze for (a
        # script answering the version question as Python 3.5 would).
        (['--python', './py35', 'good.py'], 1,
         'zotpack: error: ./py35 is Python 3.5; zotpack needs Python 2.7 or 3.6-3.13\n'),
        (['--python', '/nonexistent/python', 'good.py'], 1,
         'zotpack: error: cannot run the interpreter /nonexistent/python: '
         'No such file or directory\n'),
        # Abbreviations of long options are never taken.
        (['--pyth', 'X', 'good.py'], 2,
         USAGE + 'zotpack: error: unrecognized arguments: --pyth good.py\n'),
        (['--opt', 'O', 'good.py'], 2,
         USAGE + 'zotpack: error: unrecognized arguments: --opt good.py\n'),
        # Sources that are no regular files: reading them would hang or
        # never end.
        (['--add-data', 'fifo:.', 'good.py'], 1,
         'zotpack: error: --add-data: not a regular file: fifo (a FIFO)\n'),
        (['--add-data', '/dev/zero:.', 'good.py'], 1,
         'zotpack: error: --add-data: not a regular file: /dev/zero (a character device)\n'),
        (['--add-resource', 'sock:.', 'good.py'], 1,
         'zotpack: error: --add-resource: not a regular file: sock (a socket)\n'),
        (['--add-binary', 'tree:lib', 'good.py'], 1,
         'zotpack: error: --add-binary: not a regular file: tree/sub/pipe (a FIFO)\n'),
        # Sizes beyond the format's 32-bit lengths (sparse files).
        (['--add-data', 'huge.bin:.', 'good.py'], 1,
         'zotpack: error: --add-data: huge.bin is 4294967296 bytes; a file may hold at most '
         '4294967295\n'),
        (['--no-compress', '--add-data', 'half.bin:.', '--add-data', 'half.bin:again',
          'good.py'], 1,
         'zotpack: error: the added files come to %d bytes uncompressed; a package may hold '
         'at most 2147483647\n'),
        # Names the work directory cannot hold as they are.
        (['--add-data', 'good.py:a\\b', 'good.py'], 1,
         "zotpack: error: --add-data: DEST may hold only letters, digits, '.', '_', '-' and '/' "
         "between names: a\\b\n"),
        (['--add-data', 'good.py:my data', 'good.py'], 1,
         "zotpack: error: --add-data: DEST may hold only letters, digits, '.', '_', '-' and '/' "
         "between names: my data\n"),
        (['--add-resource', 'odd:.', 'good.py'], 1,
         'zotpack: error: --add-resource: a backslash in a file name would split it in the work '
         'directory: odd/a\\b.txt\n'),
        # The output may not replace an input, by any name.
        (['-o', 'good.py', 'good.py'], 1,
         'zotpack: error: the output good.py is the input good.py; choose another with -o\n'),
        (['-o', 'tree/../good.py', 'good.py'], 1,
         'zotpack: error: the output tree/../good.py is the input good.py; choose another '
         'with -o\n'),
        (['-o', 'hardlink.py', 'good.py'], 1,
         'zotpack: error: the output hardlink.py is the input good.py; choose another with -o\n'),
        (['-o', 'imports_ok', '--side-file', '--add-data', 'imports_ok.pkg:.', 'good.py'], 1,
         'zotpack: error: the output imports_ok.pkg is the input imports_ok.pkg; choose another '
         'with -o\n'),
        (['-o', 'helper.py', 'imports_ok'], 1,
         'zotpack: error: the output helper.py is the input helper.py; choose another with -o\n'),
    )

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'good.py'), 'print "good"\n')
        write(os.path.join(cls.tmp, 'bad.py'), 'print "a"\nx = = 1\n')
        write(os.path.join(cls.tmp, 'imports_bad.py'), 'import badmod\n')
        write(os.path.join(cls.tmp, 'badmod.py'), '# a module\n\ndef f(:\n    pass\n')
        write(os.path.join(cls.tmp, 'blocker'), 'a file, not a directory\n')
        os.mkfifo(os.path.join(cls.tmp, 'fifo'))
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(os.path.join(cls.tmp, 'sock'))
        sock.close()
        os.makedirs(os.path.join(cls.tmp, 'tree', 'sub'))
        write(os.path.join(cls.tmp, 'tree', 'a.txt'), 'a\n')
        os.mkfifo(os.path.join(cls.tmp, 'tree', 'sub', 'pipe'))
        write(os.path.join(cls.tmp, 'odd', 'a\\b.txt'), 'a\n')
        for name, size in (('huge.bin', 2 ** 32), ('half.bin', 2 ** 30)):
            with open(os.path.join(cls.tmp, name), 'wb') as f:
                f.truncate(size)
        os.link(os.path.join(cls.tmp, 'good.py'), os.path.join(cls.tmp, 'hardlink.py'))
        write(os.path.join(cls.tmp, 'imports_ok'), 'import helper\n')
        write(os.path.join(cls.tmp, 'imports_ok.pkg'), 'not a package\n')
        write(os.path.join(cls.tmp, 'helper.py'), 'X = 1\n')
        write(os.path.join(cls.tmp, 'py35'), '#!/bin/sh\nprintf 3.5\n', 0o755)

    def test_errors(self):
        before = sorted(os.listdir(self.tmp))
        launcher = os.path.getsize(os.path.realpath(os.path.join(BUILD_DIR, 'zotrun')))
        for args, status, err in self.CASES:
            if 'half.bin:.' in args:
                err %= launcher + 2 ** 31
            self.assertEqual(self.main(*args), (status, '', err), args)
            self.assertEqual(sorted(os.listdir(self.tmp)), before, args)

    def test_version_and_help(self):
        status, out, err = self.zotpack('--version')
        self.assertEqual((status, err), (0, ''))
        self.assertRegexpMatches(out, r'^zotpack \d+\.\d+ \(Python 2\.7\.\d+\)\n$')
        status, out, err = self.zotpack('--help')
        self.assertEqual((status, err), (0, ''))
        self.assertTrue(out.startswith(self.USAGE), out)
        for opt in ('--output', '--name', '--side-file', '--no-compress', '--encrypt',
                    '--python', '--list', '--quiet', '--hidden-import', '--exclude',
                    '--add-data', '--add-binary', '--option', '--no-strip', '--strict',
                    'PREFIX=DIR', 'obfuscation'):
            self.assertIn(opt, out)


class DeterminismTests(Fixture):
    """The same inputs give the same bytes, whatever the directory."""

    @classmethod
    def prepare(cls):
        for d in ('a', 'b'):
            write(os.path.join(cls.tmp, d, 'prog.py'),
                  'import json, zlib, mine\nprint json.dumps([mine.X, zlib.crc32("")])\n')
            write(os.path.join(cls.tmp, d, 'mine.py'), 'X = {"k": (1, 2.5, frozenset([3]))}\n')

    def test_same_inputs_same_bytes(self):
        outputs = {}
        for d in ('a', 'b'):
            for opts in ([], ['--side-file', '--no-compress', '--no-strip']):
                self.freeze('-q', *(opts + ['prog.py']), cwd=os.path.join(self.tmp, d))
                key = (d, tuple(opts))
                outputs[key] = [open(os.path.join(self.tmp, d, 'dist', f), 'rb').read()
                                for f in sorted(os.listdir(os.path.join(self.tmp, d, 'dist')))]
                shutil.rmtree(os.path.join(self.tmp, d, 'dist'))
        self.assertTrue(outputs[('a', ())] == outputs[('b', ())])
        side = ('--side-file', '--no-compress', '--no-strip')
        self.assertTrue(outputs[('a', side)] == outputs[('b', side)])
        self.assertFalse(outputs[('a', ())] == outputs[('a', side)])

    def test_encryption_keys_are_fresh(self):
        d = os.path.join(self.tmp, 'a')
        self.freeze('-q', '--encrypt', '-o', 'e1/prog', 'prog.py', cwd=d)
        self.freeze('-q', '--encrypt', '-o', 'e2/prog', 'prog.py', cwd=d)
        r1 = Package(os.path.join(d, 'e1', 'prog')).entries
        r2 = Package(os.path.join(d, 'e2', 'prog')).entries
        self.assertEqual([r[:4] + r[5:] for r in r1], [r[:4] + r[5:] for r in r2])
        encrypted = [r[5] for r in r1 if r[1] == 2]
        self.assertEqual(encrypted, ['_zotimport', '_zotboot', 'prog'])
        with open(os.path.join(d, 'e1', 'prog'), 'rb') as f1:
            with open(os.path.join(d, 'e2', 'prog'), 'rb') as f2:
                self.assertNotEqual(f1.read(), f2.read())


if __name__ == '__main__':
    zotkit.main()
