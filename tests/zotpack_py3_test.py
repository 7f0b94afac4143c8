# Tests of zotpack building for Python 3 (3.6-3.13): `zotpack_py3_test.py
# GROUP` runs one group. The file runs under 2.7 and 3.x alike:
# CompiledHeaderTests and StartupZipTests run under the build's python2.7
# and ask every installed interpreter (ZOT_PYTHON3_EXES and 2.7 itself) in
# a child process; Py3FinderTests, Py3BuildTests and Py3ProgramTests run
# under ZOT_PYTHON3_EXE (3.12), the tool's modules in this process. (A
# program frozen for every installed 3.x: zotpack_runtime3_test.py.)
#
# What the tool writes is checked against what the interpreter itself
# does with it: the compiled modules are imported by the interpreter they
# were compiled for, the start-up zip starts that interpreter with no
# other library, the modules found cover what the program imports when it
# runs under the plain interpreter, frozen programs do what they do under
# the plain interpreter.
import marshal
import os
import shutil
import subprocess
import sys
import zipfile

import zotkit
from zotkit import (BUILD_DIR, REQUIRED, TOOL_DIR, VERSIONS, Fixture, Package, archive_names,
                    interpreters, run, write)


# Run by each interpreter with the tool's directory, a work directory and
# a module's source: compiles the module as the build does into
# WORK/pyc/mod.pyc (header and code, no source beside it), and prints what
# the tool's target module says of this interpreter, whether the module
# compiled again while the process holds its names elsewhere gives the
# same bytes, and the header.
COMPILE_PROBE = r'''
import os, sys
sys.path.insert(0, sys.argv[1])
from zotpack import buildcache, build, target
work, source = sys.argv[2], sys.argv[3]
os.mkdir(os.path.join(work, 'pyc'))
data = target.pyc_header() + build.compiled(source, 'mod.py', buildcache.Cache())
# The same bytes while this process holds the module's names elsewhere.
with open(source, 'rb') as f:
    elsewhere = compile(f.read(), 'other.py', 'exec')
same = data == target.pyc_header() + build.compiled(source, 'mod.py', buildcache.Cache())
with open(os.path.join(work, 'pyc', 'mod.pyc'), 'wb') as f:
    f.write(data)
if sys.version_info[0] == 2:
    import imp
    magic = imp.get_magic()
else:
    import importlib.util
    magic = importlib.util.MAGIC_NUMBER
libdir = __import__('sysconfig').get_config_var('LIBDIR')
print(repr((target.pyvers(), target.library_name(),
            os.path.isfile(os.path.join(libdir, target.library_name())), same,
            target.zip_name(), data[:len(magic)] == magic, data[len(magic):target.header_size()])))
'''

# A module in Latin-1, as its coding line says.
MODULE = (b"# -*- coding: latin-1 -*-\n"
          b"import sys\n"
          b"VALUE = (sys.version_info[0], [n * n for n in range(4)], u'caf\xe9', __name__)\n"
          b"print(VALUE)\n")


class CompiledHeaderTests(Fixture):
    """Every interpreter imports the compiled modules the tool writes for
    it, header and all, as it imports its own; the cookie value and the
    library name are those of its version."""

    def test_every_interpreter(self):
        found = interpreters()
        missing = [v for v in REQUIRED if v not in found]
        self.assertEqual(missing, [], 'interpreters not installed: %s' % missing)
        source = os.path.join(self.tmp, 'mod.py')
        with open(source, 'wb') as f:
            f.write(MODULE)
        for version, exe in sorted(found.items()):
            pyvers, header, library = VERSIONS[version]
            work = os.path.join(self.tmp, '%d.%d' % version)
            os.mkdir(work)
            status, out, err = run([exe, '-c', COMPILE_PROBE, TOOL_DIR, work, source])
            self.assertEqual((status, err), (0, ''), version)
            self.assertEqual(eval(out), (pyvers, library, True, True,
                                         'lib/python%d%d.zip' % version, True,
                                         b'\0' * (header - 4)), version)
            with open(os.path.join(work, 'pyc', 'mod.pyc'), 'rb') as f:
                self.assertEqual(len(f.read(header + 1)), header + 1)
            # The .pyc alone, imported by the interpreter's own loader,
            # does what the source does.
            imported = run([exe, '-S', '-B', '-c',
                            'import sys; sys.path.insert(0, "pyc"); import mod'], cwd=work)
            plain = run([exe, '-S', '-B', '-c', 'import sys; sys.path.insert(0, ".."); import mod'],
                        cwd=work)
            self.assertEqual(imported, plain, version)
            self.assertEqual(imported[0], 0, version)


# Run by each interpreter: writes the start-up zip as the build does into
# HOME/lib/pythonXY.zip, and the interpreter's zlib module into WORK as a
# package's work directory holds it.
ZIP_PROBE = r'''
import os, shutil, sys
sys.path.insert(0, sys.argv[1])
from zotpack import buildcache, build, target
home, work = sys.argv[2], sys.argv[3]
cache = buildcache.Cache()
data = target.startup_zip(lambda path, rel: build.compiled(path, rel, cache), True)
again = target.startup_zip(lambda path, rel: build.compiled(path, rel, cache), True)
assert data == again
os.makedirs(os.path.join(home, 'lib'))
with open(os.path.join(home, target.zip_name()), 'wb') as f:
    f.write(data)
import encodings, zlib
os.mkdir(work)
if getattr(zlib, '__file__', None):
    shutil.copy(zlib.__file__, os.path.join(work, 'zlib.so'))
print(os.path.dirname(encodings.__file__))
'''

# What the interpreter started from the zip alone does: codecs of the zip
# stored (utf-8, latin-1) and deflated (cp1252, mac_roman, utf-16).
CODEC_CHECK = r'''
import sys, codecs, encodings
word = u'caf\xe9 \u20ac'
for name in ('utf-8', 'latin-1', 'cp1252', 'mac_roman', 'utf-16-le'):
    try:
        print(name, repr(word.encode(name)))
    except UnicodeError as e:
        print(name, type(e).__name__)
print(sys.getfilesystemencoding(), codecs.lookup('ascii').name, sys.stdout.encoding)
'''


class StartupZipTests(Fixture):
    """The start-up zip starts each 3.x interpreter with no other library
    (PYTHONHOME a directory holding only the zip, the work directory with
    zlib on PYTHONPATH, as in a package's work directory): its codecs work
    as under the plain interpreter. The zip holds every module of the
    encodings package, the start-up set stored and the rest deflated,
    sorted, with a fixed time."""

    def test_every_interpreter(self):
        found = interpreters()
        self.assertTrue(all(v in found for v in REQUIRED))
        for version, exe in sorted(found.items()):
            if version[0] < 3:
                continue
            base = os.path.join(self.tmp, '%d.%d' % version)
            home, work = os.path.join(base, 'home'), os.path.join(base, 'work')
            status, out, err = run([exe, '-c', ZIP_PROBE, TOOL_DIR, home, work])
            self.assertEqual((status, err), (0, ''), version)
            encodings_dir = out.strip()
            path = os.path.join(home, 'lib', 'python%d%d.zip' % version)
            with zipfile.ZipFile(path) as z:
                infos = z.infolist()
            names = [i.filename for i in infos]
            self.assertEqual(names, sorted(names), version)
            self.assertEqual(set(i.date_time for i in infos), set([(1980, 1, 1, 0, 0, 0)]))
            codecs = sorted('encodings/%sc' % f for f in os.listdir(encodings_dir)
                            if f.endswith('.py'))
            self.assertEqual([n for n in names if n.startswith('encodings/')], codecs, version)
            stored = set(i.filename for i in infos if i.compress_type == zipfile.ZIP_STORED)
            self.assertTrue(set(['encodings/__init__.pyc', 'encodings/aliases.pyc',
                                 'encodings/utf_8.pyc', 'encodings/latin_1.pyc',
                                 'encodings/ascii.pyc', 'codecs.pyc', 'io.pyc', 'abc.pyc'])
                            <= stored, (version, sorted(stored)))
            deflated = set(names) - stored
            self.assertTrue(set(['encodings/cp1252.pyc', 'encodings/mac_roman.pyc'])
                            <= deflated, version)
            self.assertEqual([i.filename for i in infos if i.compress_type not in (
                zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)], [])

            # The standard streams' codec is looked up while the
            # interpreter starts (a deflated one: PYTHONIOENCODING's), from
            # the locale's encoding (before 3.10 through _bootlocale); a
            # warning option imports warnings.
            for options, env in (([], {'LC_ALL': 'C'}), ([], {'LC_ALL': 'C.UTF-8'}),
                                 ([], {'LC_ALL': 'C', 'PYTHONIOENCODING': 'cp1252'}),
                                 (['-W', 'error::DeprecationWarning'], {'LC_ALL': 'C'})):
                started = run([exe, '-S', '-s'] + options
                              + ['-c', CODEC_CHECK + 'print(encodings.__file__)'],
                              env=dict(env, PYTHONHOME=home, PYTHONPATH=work))
                plain = run([exe, '-S', '-s'] + options + ['-c', CODEC_CHECK], env=env)
                self.assertEqual(plain[0], 0)
                self.assertEqual(started, (0, plain[1] + os.path.join(
                    path, 'encodings', '__init__.pyc') + '\n', ''),
                    (version, options, env, started, plain))


class Py3FinderTests(Fixture):
    """Under Python 3 the finder finds what a program imports when it runs
    under the plain interpreter; it leaves out the main blocks of the
    modules it imports; the missing-module report tells the program's own
    required imports from the optional ones (try ... except ImportError or
    ModuleNotFoundError, with suppress(ImportError), an `if` on the
    version)."""

    PROGRAM = {
        'app.py': '''
            import contextlib
            import importlib
            import json
            import sys
            from multiprocessing import get_context

            import mypkg.sub
            from mypkg import helper

            try:
                import not_there_optional
            except ModuleNotFoundError:
                pass
            if sys.version_info < (3,):
                import only_on_two
            with contextlib.suppress(ImportError):
                import not_there_suppressed
            if 'missing' in sys.argv:
                import not_there_required
            literal = importlib.import_module('literal_mod')
            print(json.dumps([helper.X, mypkg.sub.f(), literal.Y]))
            if __name__ == '__main__':
                import textwrap
            ''',
        'mypkg/__init__.py': '''
            from . import helper
            import importlib
            # Absolute, as on Python 3: the top-level literal_mod, not
            # mypkg.literal_mod.
            importlib.import_module('literal_mod')
            ''',
        'mypkg/literal_mod.py': 'raise ImportError("not the top-level one")\n',
        'mypkg/helper.py': '''
            import os
            X = os.sep
            if __name__ == '__main__':
                import pdb
            ''',
        'mypkg/sub.py': '''
            from .helper import X


            def f():
                import csv
                return csv.QUOTE_ALL
            ''',
        'literal_mod.py': 'import decimal\nY = str(decimal.Decimal("1.5"))\n',
    }

    @classmethod
    def prepare(cls):
        for name, content in cls.PROGRAM.items():
            write(os.path.join(cls.tmp, name), content)
        from zotpack import buildcache, finder, rules
        # The finder reads modules through the build cache, the warm one's
        # copy: its reading of the standard library is the same for every
        # test.
        cls.warm()
        cls.coll = finder.find_modules(os.path.join(cls.tmp, 'app.py'), rules=rules.load(),
                                       cache=buildcache.Cache.open())

    def test_covers_what_the_program_imports(self):
        # What the program imports running under this interpreter, without
        # site: every module with a file, but for another name's module
        # (os.path is posixpath) and the import system, which the
        # interpreter carries frozen (importlib._bootstrap is
        # _frozen_importlib).
        dump = ('import runpy, sys\nsys.argv = ["app.py"]\n'
                'runpy.run_path("app.py", run_name="__main__")\n'
                'print(sorted(n for n, m in list(sys.modules.items())\n'
                '             if getattr(m, "__file__", None) and n != "__main__"\n'
                '             and m.__name__ == n\n'
                '             and not n.startswith(("_frozen_importlib", "importlib._bootstrap"))\n'
                '             and n != "zipimport"))\n')
        status, out, err = run([sys.executable, '-S', '-c', dump], cwd=self.tmp)
        self.assertEqual((status, err), (0, ''))
        imported = set(eval(out.splitlines()[-1]))
        collected = set(self.coll.modules) | set(self.coll.extensions)
        # runpy and what it needs ran the program here; a frozen program
        # runs without them.
        runner = set(['runpy', 'pkgutil', 'importlib.machinery', 'importlib.util',
                      'importlib._abc'])
        self.assertEqual(sorted(imported - collected - runner), [])
        for name in ('json', 'mypkg', 'mypkg.sub', 'mypkg.helper', 'literal_mod', 'csv',
                     'decimal', 'textwrap', '_zotfixes'):
            self.assertIn(name, collected)
        self.assertFalse('mypkg.literal_mod' in collected)
        self.assertEqual(self.coll.modules['mypkg'][0], True)
        self.assertEqual(self.coll.modules['mypkg.sub'][0], False)

    def test_main_blocks_of_imported_modules_are_left_out(self):
        self.assertNotIn('pdb', self.coll.modules)

    def test_frozen_import_system_is_left_out(self):
        # The interpreter runs its frozen copies; their sources' functions
        # would bring importlib.metadata (and email with it).
        self.assertIn('importlib', self.coll.modules)
        self.assertEqual([n for n in ('importlib._bootstrap', 'importlib._bootstrap_external',
                                      'importlib.metadata') if n in self.coll.modules], [])

    def test_library_code_brings_no_regression_tests(self):
        # multiprocessing.util imports test.support for multiprocessing's
        # own tests.
        self.assertIn('multiprocessing.util', self.coll.modules)
        self.assertEqual([n for n in self.coll.modules if n.partition('.')[0] == 'test'], [])

    def test_names_a_library_package_sets_at_run_time_are_not_missing(self):
        # The program runs under the plain interpreter (the first test):
        # multiprocessing sets get_context and the rest from its default
        # context, asyncio its platform's names, at run time.
        self.assertEqual([m.name for m in self.coll.missing
                          if m.name.partition('.')[0] in ('multiprocessing', 'asyncio')], [])

    def test_missing_report(self):
        script = os.path.join(self.tmp, 'app.py')
        mine = [(m.name, m.importers, m.optional, m.own) for m in self.coll.missing
                if script in m.importers]
        self.assertEqual(mine, [
            ('not_there_optional', [script], True, False),
            ('not_there_required', [script], False, True),
            ('not_there_suppressed', [script], True, False),
            ('only_on_two', [script], True, False),
        ])

    def test_namespace_packages(self):
        # Directories without __init__.py, one of them in two portions of
        # the path: collected as namespace packages, their modules as
        # modules, nothing reported missing.
        top = os.path.join(self.tmp, 'namespace')
        write(os.path.join(top, 'nsdir', 'inner', 'mod.py'), 'X = 1\n')
        write(os.path.join(top, 'other', 'nsdir', 'two.py'), 'Y = 2\n')
        write(os.path.join(top, 'ns_app.py'), 'import sys\nsys.path.append("other")\n'
              'import json\nimport nsdir.inner.mod\nfrom nsdir import two\n')
        from zotpack import finder, rules
        save = sys.path[:]
        sys.path.append(os.path.join(top, 'other'))
        try:
            coll = finder.find_modules(os.path.join(top, 'ns_app.py'), rules=rules.load())
        finally:
            sys.path[:] = save
        self.assertEqual(coll.namespaces, ['nsdir', 'nsdir.inner'])
        self.assertEqual((coll.modules['nsdir.inner.mod'][0], coll.modules['nsdir.two'][0]),
                         (False, False))
        self.assertIn('json', coll.modules)
        self.assertEqual([m.name for m in coll.missing if m.name.startswith('nsdir')], [])
        self.assertIn('nsdir', coll.top_levels())

    def test_read_module_gives_the_interpreters_scan(self):
        # The events the finder replays for a module are those the
        # interpreter's module finder yields for its code without the main
        # block; the code kept for the archive is the build's compilation.
        import ast
        import modulefinder
        from zotpack import finder
        stdlib = os.path.dirname(os.__file__)
        names = sorted(f for f in os.listdir(stdlib) if f.endswith('.py'))[:60]
        names += ['json/__init__.py', 'email/utils.py', 'mypkg/helper']
        for rel in names:
            path = (os.path.join(self.tmp, rel + '.py') if rel.startswith('mypkg')
                    else os.path.join(stdlib, rel))
            with open(path, 'rb') as f:
                source = f.read()
            try:
                tree = ast.parse(source + b'\n', path)
            except SyntaxError:
                continue
            tree.body = [n for n in tree.body
                         if not finder.is_main_guard(n) and not finder.is_self_test(n)]
            expected = []

            def scan(code):
                expected.extend(modulefinder.ModuleFinder.scan_opcodes(
                    modulefinder.ModuleFinder(), code))
                for c in code.co_consts:
                    if isinstance(c, type(code)):
                        scan(c)
            scan(compile(tree, path, 'exec'))
            events, literals, archived = finder.read_module(source, path, rel)
            self.assertEqual(events, expected, rel)
            self.assertEqual(marshal.loads(archived), compile(source, rel, 'exec', 0, True), rel)


# What the frozen program does, by its first argument.
SUITE = '''
    import sys


    def mix():
        import datetime
        import decimal
        import email.message
        import hashlib
        import json
        import sqlite3
        import xml.etree.ElementTree as ET
        m = email.message.EmailMessage()
        m['Subject'] = 'hi'
        c = sqlite3.connect(':memory:')
        c.execute('create table t (x)')
        c.execute('insert into t values (?)', (str(decimal.Decimal('1.5') * 3),))
        print(json.dumps({'subject': m['Subject'], 'rows': c.execute('select * from t').fetchall(),
                          'dump': list(c.iterdump())[1:],
                          'sha': hashlib.sha256(b'zot').hexdigest()[:12],
                          'xml': ET.fromstring('<a b="1"/>').get('b'),
                          'date': datetime.date(2020, 1, 2).isoformat()}, sort_keys=True))


    def json_tool():
        import json.tool
        json.tool.main()


    def calendar_tool():
        import calendar
        # As python -m calendar calls it: main(sys.argv), from 3.13 main().
        calendar.main(*([] if calendar.main.__defaults__ else [sys.argv]))


    def tabnanny_tool():
        import tabnanny
        tabnanny.main()


    def pool():
        import multiprocessing
        with multiprocessing.get_context('fork').Pool(2) as p:
            print(sorted(p.map(abs, [-3, 1, -2])))


    def native():
        import ctypes
        import ssl
        print(ctypes.CDLL(None).strlen(b'abcd'), ssl.OPENSSL_VERSION_INFO[0] >= 1,
              ssl.create_default_context().verify_mode == ssl.CERT_REQUIRED)


    def tests():
        import io
        import unittest

        class T(unittest.TestCase):
            def test_ok(self):
                self.assertEqual(1, 1)

            def test_bad(self):
                self.assertEqual(1, 2)
        result = unittest.TextTestRunner(stream=io.StringIO()).run(
            unittest.defaultTestLoader.loadTestsFromTestCase(T))
        print(result.testsRun, [t.id().rpartition('.')[2] for t, _ in result.failures])


    def logs():
        import logging
        logging.basicConfig(format='%(levelname)s:%(name)s:%(message)s')
        logging.getLogger('suite').warning('careful %d', 3)
        logging.getLogger('suite').debug('not shown')


    def server():
        import http.server
        import threading
        import urllib.request

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = ('path ' + self.path).encode('ascii')
                self.send_response(200)
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass
        httpd = http.server.HTTPServer(('127.0.0.1', 0), Handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        with urllib.request.urlopen('http://127.0.0.1:%d/x?y=1' % httpd.server_port) as r:
            print(r.status, r.read().decode('ascii'))
        httpd.shutdown()


    def data():
        import importlib.resources
        import pkgutil
        import shapes
        print(shapes.area(3), pkgutil.get_data('shapes', 'data/colors.txt').split())
        print((importlib.resources.files('shapes') / 'data' / 'colors.txt').read_text().split())
        print(sorted(name for _, name, _ in pkgutil.iter_modules(shapes.__path__)))


    def namespace():
        # Two portions: one in the program's directory, one added to the
        # path at run time.
        # (The second by a call: the build does not see it, and says so
        # only of a plain import statement.)
        import importlib
        import pkgutil
        import plugins.alpha
        sys.path.append('portion')
        importlib.import_module('plugins.beta')
        print(plugins.__file__, type(plugins.__path__).__name__, plugins.__spec__.origin,
              type(plugins.__loader__).__name__, plugins.alpha.NAME, plugins.beta.NAME,
              sorted(name for _, name, _ in pkgutil.iter_modules(plugins.__path__)))


    def regression():
        # Modules that neither discover their tests on disk nor start
        # sys.executable as an interpreter (a frozen program is neither).
        import io
        import unittest
        import test.test_bisect
        import test.test_difflib
        import test.test_heapq
        import test.test_textwrap
        modules = [test.test_bisect, test.test_heapq, test.test_textwrap, test.test_difflib]
        result = unittest.TextTestRunner(stream=io.StringIO()).run(unittest.TestSuite(
            unittest.defaultTestLoader.loadTestsFromModule(m) for m in modules))
        print(result.testsRun, len(result.failures), len(result.errors), len(result.skipped))
        for test, trace in result.failures + result.errors:
            print(test.id(), trace)


    if __name__ == '__main__':
        case = sys.argv.pop(1)
        globals()[case]()
        if case == 'tests':
            sys.exit(3)
'''


class Py3ProgramTests(Fixture):
    """Programs frozen for this interpreter (3.12), run with its
    installation hidden, do what the same program does under the plain
    interpreter: output, errors and status. Standard-library tools run as
    programs, sqlite3, email, decimal, xml, ssl, ctypes, a fork pool,
    unittest, logging, a web server, a package with data, a namespace
    package in two portions (one in the archive, one on disk), and some of
    the interpreter's own regression-test modules. (What differs between
    versions: zotpack_runtime3_test.py, under every 3.x.)"""

    python = sys.executable
    CASES = (['mix'], ['json_tool', 'data.json'], ['json_tool', 'bad.json'],
             ['calendar_tool', '2024', '2'], ['calendar_tool', '-t', 'html', '2001'],
             ['calendar_tool', '1', '2', '3', '4'], ['tabnanny_tool', 'mixed.py'],
             ['tabnanny_tool', '-v', 'clean.py'], ['pool'], ['native'], ['tests'], ['logs'],
             ['server'], ['data'], ['namespace'], ['regression'])
    # The status under the plain interpreter, when not 0.
    STATUS = {'bad.json': 1, '4': 2, 'tests': 3}

    @classmethod
    def prepare(cls):
        cls.src = os.path.join(cls.tmp, 'src')
        write(os.path.join(cls.src, 'suite.py'), SUITE)
        # The plain run's copy, named as the frozen program is (argparse's
        # usage lines show the name).
        write(os.path.join(cls.src, 'suite'), SUITE)
        write(os.path.join(cls.src, 'data.json'), '{"b": [1, 2.5, null], "a": "x\\u00e9"}\n')
        write(os.path.join(cls.src, 'bad.json'), '{"b": [1, 2,\n')
        write(os.path.join(cls.src, 'mixed.py'), 'if 1:\n        x = 1\n\ty = 2\n')
        write(os.path.join(cls.src, 'clean.py'), 'if 1:\n    x = 1\n')
        write(os.path.join(cls.src, 'shapes', '__init__.py'),
              'from .round import PI\n\n\ndef area(n):\n    return n * n * PI\n')
        write(os.path.join(cls.src, 'shapes', 'round.py'), 'PI = 3\n')
        write(os.path.join(cls.src, 'shapes', 'data', 'colors.txt'), 'red\ngreen\n')
        write(os.path.join(cls.src, 'plugins', 'alpha.py'), 'NAME = "alpha"\n')
        write(os.path.join(cls.src, 'portion', 'plugins', 'beta.py'), 'NAME = "beta"\n')
        cls.freeze('-q', '-o', os.path.join(cls.tmp, 'dist', 'suite'), 'suite.py', cwd=cls.src)

    def test_cases_as_under_the_plain_interpreter(self):
        program = os.path.join(self.tmp, 'dist', 'suite')
        for case in self.CASES:
            frozen = self.run_frozen(program, case, self.src)
            plain = self.run_plain('suite', case, self.src)
            self.assertEqual(frozen, plain, case)
            self.assertEqual(plain[0], ([0] + [s for a, s in self.STATUS.items()
                                               if a in case])[-1], (case, plain))


RULES = """
[both]
hidden-imports = a

[two]
python = 2
hidden-imports = b

[three]
python = 3
hidden-imports = c

[either]
python = 3 2
hidden-imports = d
"""


class RulesVersionTests(Fixture):
    """A rules section holds for the major versions its python key names,
    every version without it; a bad value is refused by name."""

    def test_sections_by_version(self):
        from zotpack import rules
        path = os.path.join(self.tmp, 'rules.ini')
        with open(path, 'w') as f:
            f.write(RULES)
        shipped = dict((major, len(rules.load((), major))) for major in (2, 3))
        for major, expected in ((2, ['a', 'b', 'd']), (3, ['a', 'c', 'd'])):
            got = rules.load([path], major)[shipped[major]:]
            self.assertEqual([n for r in got for n in r.hidden_imports], expected)

    def test_bad_version(self):
        from zotpack import Failure, rules
        for value in ('4', '', '2.7', 'three'):
            path = os.path.join(self.tmp, 'bad.ini')
            with open(path, 'w') as f:
                f.write('[m]\npython = %s\n' % value)
            with self.assertRaises(Failure) as caught:
                rules.read_file(path)
            self.assertEqual(str(caught.exception),
                             '%s, section [m]: python is a list of major versions (2, 3), '
                             'not %r' % (path, value))


class Py3BuildTests(Fixture):
    """A 3.x package as build/zotpack --python writes it: the table, the
    cookie, the compiled modules' headers, the start-up zip, the C modules
    built for Python 3, a module archive without what the zip serves; and
    the same bytes from the same inputs."""

    @classmethod
    def prepare(cls):
        # The C modules for Python 3 are carried, not loaded, by a build:
        # copies of this build's (build/py3/, else the 2.7 ones) stand for
        # them, so that the entries can be compared with the files named
        # (as strip leaves them).
        py3 = os.path.join(BUILD_DIR, 'py3')
        src = py3 if os.path.isfile(os.path.join(py3, '_zotinit.so')) else BUILD_DIR
        cls.init3 = os.path.join(cls.tmp, 'init3', '_zotinit.so')
        os.mkdir(os.path.dirname(cls.init3))
        shutil.copy(os.path.join(src, '_zotinit.so'), cls.init3)
        cls.env = {'ZOTPACK_INIT_MODULE3': cls.init3}
        for d in ('a', 'b'):
            write(os.path.join(cls.tmp, d, 'hello.py'), 'print("hello")\n')
            write(os.path.join(cls.tmp, d, 'app.py'), '''
                import json, mine
                print(json.dumps(mine.X))
                ''')
            write(os.path.join(cls.tmp, d, 'mine.py'), 'X = {"k": [1, 2.5]}\n')
        cls.freeze('hello.py')

    python = sys.executable

    @classmethod
    def zotpack(cls, *args, **kw):
        """build/zotpack run in a/ with this class's C modules."""
        env = dict(cls.env)
        env.update(kw.get('env', {}))
        return super(Py3BuildTests, cls).zotpack(
            *args, cwd=kw.get('cwd', os.path.join(cls.tmp, 'a')), env=env)

    @classmethod
    def freeze(cls, *args, **kw):
        return super(Py3BuildTests, cls).freeze('-q', *args, **kw)

    def test_table_and_cookie(self):
        # (The entries and the cookie value of every version's package:
        # zotpack_runtime3_test.py, FrozenProgramTests.)
        path = os.path.join(self.tmp, 'a', 'dist', 'hello')
        package = Package(path)
        libraries = package.names('b')
        self.assertEqual(libraries, sorted(libraries))
        self.assertTrue(set(['_zotinit.so', 'zlib.so', 'libz.so.1']) <= set(libraries), libraries)
        self.assertFalse([n for n in libraries if n.startswith('libpython2')])
        status, out, err = self.zotpack('--list', path)
        self.assertEqual((status, err), (0, ''))
        self.assertIn('pyvers %d\n' % VERSIONS[sys.version_info[:2]][0], out)

    def test_entries(self):
        from zotpack import build, buildcache, collect, elf, target
        package = Package(os.path.join(self.tmp, 'a', 'dist', 'hello'))
        header = VERSIONS[sys.version_info[:2]][1]
        for mod in ('_zotimport', '_zotboot'):
            with open(os.path.join(TOOL_DIR, 'zotpack', 'runtime', mod + '.py'), 'rb') as f:
                self.assertEqual(marshal.loads(package.content(mod)[header:]),
                                 compile(f.read(), mod + '.py', 'exec', 0, True))
        self.assertEqual(package.content('hello'), b"__import__('_zotboot').run('hello', {})\n\0")
        stripped = os.path.join(self.tmp, 'init3-stripped.so')
        subprocess.check_call(['strip', collect.STRIP_OPTION, '-o', stripped, self.init3])
        with open(stripped, 'rb') as f:
            self.assertEqual(package.content('_zotinit.so'),
                             elf.without_search_paths(f.read(), stripped))
        cache = buildcache.Cache()
        zipped = target.startup_zip(lambda path, rel: build.compiled(path, rel, cache), True)
        self.assertEqual(package.content(target.zip_name()), zipped)

    def test_archive_leaves_the_zip_modules_out(self):
        self.freeze('-o', 'dist/app', 'app.py')
        package = Package(os.path.join(self.tmp, 'a', 'dist', 'app'))
        items = archive_names(package.content('modules'))
        names = set(n for _, n in items)
        self.assertTrue(set(['json', 'json.decoder', 'mine', '_zotfixes', 'codecs', 'io'])
                        <= names)
        self.assertIn(('s', 'app'), items)
        self.assertEqual([n for n in names if n == 'encodings' or n.startswith('encodings.')],
                         [])

    def test_same_inputs_same_bytes(self):
        outputs = []
        for d, opts in (('a', ['--no-build-cache']), ('b', []), ('b', [])):
            self.freeze('-o', 'same/app', *(opts + ['app.py']), cwd=os.path.join(self.tmp, d))
            with open(os.path.join(self.tmp, d, 'same', 'app'), 'rb') as f:
                outputs.append(f.read())
        self.assertTrue(outputs[0] == outputs[1] == outputs[2])

    def test_version_names_the_interpreter_frozen_for(self):
        from zotpack import VERSION
        self.assertEqual(self.zotpack('--version'),
                         (0, 'zotpack %s (Python %s)\n' % (VERSION, sys.version.split()[0]), ''))

    def test_c_modules_for_python_3_are_required(self):
        # The 2.7 modules, named by the other variables, never stand in.
        for env, args, message in (
                ({'ZOTPACK_INIT_MODULE3': '/nonexistent/_zotinit.so'}, [],
                 'the start-up module _zotinit.so is not found '
                 '(ZOTPACK_INIT_MODULE3=/nonexistent/_zotinit.so); run build/zotpack'),
                ({'ZOTPACK_AES_MODULE3': '/nonexistent/AES.so'}, ['--encrypt'],
                 '--encrypt needs the cipher module AES.so '
                 '(ZOTPACK_AES_MODULE3=/nonexistent/AES.so)')):
            env = dict(env, ZOTPACK_INIT_MODULE=self.init3,
                       ZOTPACK_AES_MODULE=os.path.join(BUILD_DIR, 'AES.so'))
            self.assertEqual(self.zotpack(*(args + ['hello.py']), env=env),
                             (1, '', 'zotpack: error: %s\n' % message), args)


if __name__ == '__main__':
    zotkit.main()
