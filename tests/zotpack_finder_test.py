# Tests of what the module finder (zotpack/finder.py, zotpack/native.py)
# collects and what the missing-module report (zotpack/missing.py) says of
# it, in this process: small programs written here, run under the plain
# interpreter to show what they import, under 2.7 and 3.x alike
# (FinderFaultTests, NativeImportTests); and, under Debian's python3.11
# with Debian's packages, programs over pandas, lxml, cryptography, numpy
# and SciPy (DebianNativeImportTests), whose builds must collect what they
# import when run plain and name nothing missing that they do not need.
# `zotpack_finder_test.py GROUP` runs one group.
import os
import re
import subprocess
import sys
import sysconfig

import zotkit
from zotkit import Fixture, run, write
from zotpack import Failure, buildcache, collect, finder, missing, rules, weight

# Prints, after running the program app.py as the plain interpreter runs
# it (without site, from its own directory), the names of the modules it
# imported that have a file: what a build must collect.
IMPORTED = ('import runpy, sys\nsys.argv = ["app.py"]\n'
            'runpy.run_path("app.py", run_name="__main__")\n'
            'print(sorted(n for n, m in list(sys.modules.items())\n'
            '             if getattr(m, "__file__", None) and n != "__main__"\n'
            '             and getattr(m, "__name__", None) == n\n'
            '             and not n.startswith(("_frozen_importlib", "importlib._bootstrap"))\n'
            '             and n != "zipimport"))\n')
# What runpy needs to run the program here; a frozen program runs without.
RUNNER = set(['runpy', 'pkgutil', 'importlib.machinery', 'importlib.util', 'importlib._abc'])


def find(directory, rule_files=()):
    """find_modules of DIRECTORY/app.py with the shipped rules and
    `rule_files`, through the class's build cache."""
    return finder.find_modules(os.path.join(directory, 'app.py'),
                               rules=rules.load(list(rule_files)), cache=buildcache.Cache.open())


def program(directory, files):
    """Writes the files {relative name: text} below `directory`."""
    for rel, body in sorted(files.items()):
        write(os.path.join(directory, rel), body)


def collected(coll):
    """The names of every module and extension module collected."""
    return set(coll.modules) | set(coll.extensions)


class FinderFaultTests(Fixture):
    """The finder's own faults, each with the smallest program that shows
    it, run plain to show what it needs."""

    @classmethod
    def prepare(cls):
        cls.warm()

    def test_relative_import_of_a_name_missing_at_the_top_level(self):
        # `helper` is missing as a top-level module; the package's own
        # `from .helper import X` is another module, which it needs.
        d = os.path.join(self.tmp, 'relative')
        program(d, {
            'app.py': 'try:\n    import helper\nexcept ImportError:\n    pass\n'
                      'import pkg\nprint("%s %s" % (pkg.X, pkg.Z))\n',
            'pkg/__init__.py': 'from .helper import X, Z\n',
            'pkg/helper.py': 'X = 1\nfrom .extra import Z\n',
            'pkg/extra.py': 'Z = 3\n',
        })
        self.assertEqual(run([sys.executable, 'app.py'], d), (0, '1 3\n', ''))
        coll = find(d)
        self.assertEqual([n for n in ('pkg', 'pkg.helper', 'pkg.extra')
                          if n not in coll.modules], [])
        self.assertEqual([(m.name, m.optional) for m in coll.missing if 'helper' in m.name],
                         [('helper', True)])

    def test_script_without_py_suffix_is_checked_for_guarded_imports(self):
        # A console-script wrapper: its guarded import is optional, so
        # --strict builds it.
        d = os.path.join(self.tmp, 'wrapper')
        write(os.path.join(d, 'tool'), '''
            import sys
            try:
                import absent_speedups
            except ImportError:
                absent_speedups = None
            if sys.platform == 'win32':
                import absent_win_only
            sys.stdout.write('tool ran\\n')
            ''')
        self.assertEqual(run([sys.executable, 'tool'], d), (0, 'tool ran\n', ''))
        coll = finder.find_modules(os.path.join(d, 'tool'), rules=rules.load(),
                                   cache=buildcache.Cache.open())
        self.assertEqual([(m.name, m.optional, m.own) for m in coll.missing
                          if m.name.startswith('absent')],
                         [('absent_speedups', True, False), ('absent_win_only', True, False)])
        status, out, err = self.main('--strict', '-q', '-o', 'dist/tool', os.path.join(d, 'tool'))
        self.assertEqual((status, out, err), (0, '', ''))

    def test_attributes_and_fallbacks_are_not_missing(self):
        # Names a package sets where no scan sees them are attributes, not
        # modules; a fallback for a module that is there never runs. A
        # module of a found package imported as a module and absent, and an
        # unguarded import of an absent top-level module, stay missing.
        d = os.path.join(self.tmp, 'attributes')
        program(d, {
            'app.py': '''
                import sys
                from lib import uint8, Formatter
                from lib.formats import HtmlFormatter
                try:
                    from json import loads
                except ImportError:
                    from absent_json import loads
                print('%s %s %s %s' % (uint8(3), Formatter, HtmlFormatter, loads('1')))
                if 'more' in sys.argv:
                    import lib.absent_sub
                    import absent_top
                ''',
            'lib/__init__.py': 'exec("uint8 = int")\nglobals()["Formatter"] = "F"\n',
            'lib/formats/__init__.py': 'exec("HtmlFormatter = 2")\n',
        })
        self.assertEqual(run([sys.executable, 'app.py'], d), (0, '3 F 2 1\n', ''))
        coll = find(d)
        self.assertEqual([(m.name, m.optional, m.own) for m in coll.missing
                          if m.name.startswith(('lib', 'absent'))],
                         [('absent_json', True, False), ('absent_top', False, True),
                          ('lib.absent_sub', False, True)])

    def test_modules_below_an_excluded_package_are_not_missing(self):
        d = os.path.join(self.tmp, 'excluded')
        program(d, {'app.py': 'import sys\nif "plot" in sys.argv:\n    import lib.sub.deep\n'
                              '    from lib.other import f\n',
                    'lib/__init__.py': '', 'lib/sub/__init__.py': '', 'lib/sub/deep.py': '',
                    'lib/other.py': 'def f():\n    pass\n'})
        coll = finder.find_modules(os.path.join(d, 'app.py'), excludes=['lib'],
                                   rules=rules.load(), cache=buildcache.Cache.open())
        self.assertEqual([n for n in collected(coll) if n.startswith('lib')], [])
        self.assertEqual([m.name for m in coll.missing if m.name.startswith('lib')], [])

    def test_summary_names_library_gaps_on_one_line(self):
        own = missing.Missing('a', ['app.py'], False, True)
        lib = [missing.Missing(n, ['lib'], False, False) for n in ('c', 'c.d', 'e.f')]
        opt = [missing.Missing(n, ['app.py'], True, False) for n in ('g', 'h.i', 'h')]
        self.assertEqual(missing.summary_lines([own] + lib + opt), [
            'not found, imported by library code only (fails only when that code runs): c, e.f',
            'not found, optional (ImportError caught, or for another Python or platform): g, h'])
        self.assertEqual(missing.summary_lines([own]), [])


class ImportChainTests(Fixture):
    """Who imports what: the chain of imports from the program to a
    module, and the package weights with what brought each in."""

    @classmethod
    def prepare(cls):
        cls.warm()
        cls.dir = os.path.join(cls.tmp, 'chain')
        # `heavy` lives in a site directory of a stand-in installation.
        cls.site = os.path.join(cls.tmp, 'inst', 'lib', 'site-packages')
        program(cls.dir, {
            'app.py': 'import mine\n',
            'mine/__init__.py': 'def run():\n    import mine.tool\n',
            'mine/tool.py': 'import heavy.core\n',
            'extra.py': '',
        })
        program(cls.site, {'heavy/__init__.py': '', 'heavy/core.py': 'import heavy.util\n',
                           'heavy/util.py': ''})
        sys.path.append(cls.site)
        try:
            cls.coll = finder.find_modules(
                os.path.join(cls.dir, 'app.py'), ['extra'], rules=rules.load(),
                cache=buildcache.Cache.open())
        finally:
            sys.path.remove(cls.site)

    def test_chain_from_the_program_or_its_origin(self):
        for name, chain in (
                ('heavy.util', ['__main__', 'mine', 'mine.tool', 'heavy.core', 'heavy.util']),
                ('mine.tool', ['__main__', 'mine', 'mine.tool']),
                ('extra', [finder.HIDDEN_IMPORT, 'extra']),
                ('no_such_module', None)):
            self.assertEqual(self.coll.chain(name), chain, name)

    def test_third_party_packages_and_what_brought_them_in(self):
        script = os.path.join(self.dir, 'app.py')
        installation = (os.path.join(self.tmp, 'inst'),)
        self.assertEqual(weight.third_party(self.coll, script, installation), ['heavy'])
        ranked = weight.largest(self.coll, {'heavy': 2048, 'mine': 10 ** 6}, script, 5,
                                installation)
        self.assertEqual(ranked, [('heavy', 2048, ['__main__', 'mine', 'mine.tool', 'heavy'])])
        self.assertEqual(weight.brought_in_by(self.coll, ranked[0][2], script, installation),
                         ('mine.tool', 'heavy'))

    def test_package_sizes(self):
        # Compiled code, extension modules, package data, and the shared
        # libraries that only one package's extension modules need.
        from zotpack import build
        items = [(build.MODULE, 'heavy.core', b'x' * 10), (build.PACKAGE, 'heavy', b'x' * 5),
                 (build.MODULE, 'mine', b'x' * 7), (build.SCRIPT, 'app', b'x' * 100)]
        files = {'heavy/_fast.so': (None, b'x' * 100, build.EXTENSION),
                 'heavy/data/a.txt': (None, b'x' * 1000, build.PACKAGE_DATA),
                 'libonly.so.1': (None, b'x' * 10000, build.LIBRARY),
                 'libshared.so.2': (None, b'x' * 100000, build.LIBRARY),
                 'libpython.so': (None, b'x' * 1000000, build.LIBRARY),
                 'heavy-1.0.dist-info/RECORD': (None, b'x' * 3, build.METADATA)}
        owners = {'libonly.so.1': set(['heavy']), 'libshared.so.2': set(['heavy', 'other']),
                  'libpython.so': set([None])}
        self.assertEqual(build.package_sizes(items, files, owners),
                         {'heavy': 11115, 'mine': 7})


# A shared object whose strings are those an extension module's code
# would hand the import machinery: Cython's NUL-terminated names (its own
# package's modules by dotted name and, for a relative import, by the bare
# name), Rust's glued ones (the library holds the text of Rust's panics),
# a name the rules mark native-import, and strings that name no module of
# the package.
NATIVE_SOURCE = r'''
const char *const names[] = {
    "natpkg.sub.deep",
    "natpkg.sub.deep.SomeClass.method",
    "sibling",
    "natpkg.NotAModule",
    "unrelated",
    "fake_backend",
    "otherpkg.mod",
    "otherpkg.extra.Thing",
    "thirdpkg.mod",
};
const char glued[] = "natpkg.gluedThe value natpkg.sub.innerWithTail"
    "called `Option::unwrap()` on a `None` value";
const void *keep(void) { return names[0] ? (const void *)names : (const void *)glued; }
'''
# The strings of a C extension module two levels down: dotted names
# relative to its grandparent package (Cython's `from ..helpers.tool
# cimport ...`), one naming a test package, which is never collected, and
# a docstring naming a module in its prose, no import.
LEAF_SOURCE = r'''
const char *const names[] = {"helpers.tool", "tests.thing", "natpkg.tests.other", "nowhere.x",
                             "Like natpkg.unused, see `natpkg.unused`."};
const void *keep(void) { return names; }
'''


class NativeImportTests(Fixture):
    """The modules an extension module names in its strings are collected
    when they are modules of its top-level package, modules another
    package the program imports names whole (Cython's cimport of another
    package's module), or named by a rule."""

    @classmethod
    def prepare(cls):
        cls.warm()
        d = cls.dir = os.path.join(cls.tmp, 'native')
        program(d, {
            'app.py': 'import natpkg._core\nimport natpkg.sub._leaf\nimport otherpkg\n',
            'natpkg/helpers/__init__.py': '',
            'natpkg/helpers/tool.py': '',
            'natpkg/tests/__init__.py': '',
            'natpkg/tests/thing.py': '',
            'natpkg/tests/other.py': '',
            'natpkg/__init__.py': '',
            'natpkg/sibling.py': 'import colorsys\n',
            'natpkg/glued.py': '',
            'natpkg/unused.py': '',
            'natpkg/sub/__init__.py': '',
            'natpkg/sub/deep.py': '',
            'natpkg/sub/inner.py': '',
            'natpkg/sub/deeper.py': '',
            'fake_backend.py': '',
            'unrelated.py': '',
            'otherpkg/__init__.py': '',
            'otherpkg/mod.py': '',
            'otherpkg/extra.py': '',
            'thirdpkg/__init__.py': '',
            'thirdpkg/mod.py': '',
            'backend.ini': '[fake_backend]\nnative-import = yes\n',
        })
        src = os.path.join(d, 'core.c')
        write(src, NATIVE_SOURCE)
        subprocess.check_call(['cc', '-shared', '-fPIC', '-o',
                               os.path.join(d, 'natpkg', '_core.so'), src])
        write(os.path.join(d, 'leaf.c'), LEAF_SOURCE)
        subprocess.check_call(['cc', '-shared', '-fPIC', '-o',
                               os.path.join(d, 'natpkg', 'sub', '_leaf.so'),
                               os.path.join(d, 'leaf.c')])

    def test_modules_named_in_strings(self):
        coll = find(self.dir, [os.path.join(self.dir, 'backend.ini')])
        self.assertIn('natpkg._core', coll.extensions)
        names = collected(coll)
        self.assertEqual(sorted(n for n in names if n.startswith(('natpkg', 'otherpkg',
                                                                  'thirdpkg')) or n in (
            'fake_backend', 'unrelated', 'colorsys')),
            ['colorsys', 'fake_backend', 'natpkg', 'natpkg._core', 'natpkg.glued',
             'natpkg.helpers', 'natpkg.helpers.tool', 'natpkg.sibling', 'natpkg.sub',
             'natpkg.sub._leaf', 'natpkg.sub.deep', 'natpkg.sub.inner', 'otherpkg',
             'otherpkg.mod'])
        self.assertIn('natpkg.sibling', coll.imports['natpkg._core'])
        self.assertEqual([m.name for m in coll.missing if m.name.startswith('natpkg')], [])

    def test_rules_name_what_other_packages_import(self):
        # Without the rule, the extension's string names no module of its
        # own package: not collected, nothing reported.
        coll = find(self.dir)
        self.assertNotIn('fake_backend', collected(coll))
        self.assertEqual([m.name for m in coll.missing if 'fake_backend' in m.name], [])
        # With it, a module it names that is nowhere is reported missing,
        # imported by the extension.
        os.rename(os.path.join(self.dir, 'fake_backend.py'),
                  os.path.join(self.dir, 'fake_backend.away'))
        try:
            coll = find(self.dir, [os.path.join(self.dir, 'backend.ini')])
        finally:
            os.rename(os.path.join(self.dir, 'fake_backend.away'),
                      os.path.join(self.dir, 'fake_backend.py'))
        self.assertEqual([(m.name, m.importers) for m in coll.missing
                          if m.name == 'fake_backend'], [('fake_backend', ['natpkg._core'])])


DEBIAN_PYTHON = '/usr/bin/python3.11'
# What Debian's site module adds to the path, which IMPORTED runs without.
DEBIAN_PATH = 'import sys\nsys.path.append("/usr/lib/python3/dist-packages")\n'
# Where Debian's python3.11 keeps its library and packages: hidden under an
# empty directory while a frozen program runs.
DEBIAN_INSTALLATION = ('/usr/lib/python3.11', '/usr/lib/python3/dist-packages',
                       '/usr/local/lib/python3.11', '/usr/lib/python3.11/lib-dynload')
# Mounts the empty directory $0 over each directory of $1 (colon-separated)
# in a private mount namespace, then runs the rest of the arguments.
HIDE_ALL = ('IFS=:; for d in $1; do [ -d "$d" ] || continue; mount --bind "$0" "$d" || '
            '{ echo "zot-test: cannot hide $d" >&2; exit 125; }; done; '
            'if [ -e /usr/lib/python3.11/os.py ]; then echo "zot-test: still visible" >&2; '
            'exit 125; fi; shift; exec "$@"')

# Programs over Debian's packages: (name, source). Each runs under the
# plain interpreter first.
DEBIAN_PROGRAMS = (
    ('pandas', '''
        import pandas as pd
        df = pd.DataFrame({'a': [1, 2, 3], 'b': [4.0, 5.5, 6.1]})
        print(df.describe())
        print(pd.Timestamp('2020-01-01') + pd.Timedelta(days=3))
        '''),
    ('lxml', '''
        from lxml import etree
        root = etree.fromstring('<a><b x="1">t</b><b/></a>')
        print(len(root.findall('b')), root.find('b').get('x'), etree.tostring(root))
        '''),
    ('cryptography', '''
        from cryptography.fernet import Fernet
        f = Fernet(Fernet.generate_key())
        print(f.decrypt(f.encrypt(b'hello')))
        '''),
    ('scipy', '''
        import numpy as np
        from scipy import linalg, optimize
        print(round(float(linalg.det(np.eye(3) * 2)), 3), np.arange(4, dtype=np.uint8).sum())
        print(round(float(optimize.minimize_scalar(lambda x: (x - 2) ** 2).x), 3))
        '''),
    # The tree's Cython modules import scipy.special.cython_special from C;
    # the data sets are resources of packages named by strings.
    ('sklearn', '''
        import numpy as np
        from sklearn.cluster import KMeans
        from sklearn.datasets import load_iris
        from sklearn.tree import DecisionTreeClassifier
        points = np.array([[0.0, 0.1], [0.2, 0.0], [5.0, 5.1], [5.2, 4.9]])
        print(sorted(KMeans(n_clusters=2, n_init=3, random_state=0).fit(points).labels_))
        iris = load_iris()
        tree = DecisionTreeClassifier(max_depth=2, random_state=0).fit(iris.data, iris.target)
        print(tree.score(iris.data, iris.target), iris.DESCR.splitlines()[0])
        '''),
)


# The top-level packages of the programs and what their extension modules
# import.
DEBIAN_TOPS = ('pandas', 'lxml', 'cryptography', 'scipy', 'numpy', 'sklearn', '_cffi_backend')


class DebianFixture(Fixture):
    """A class whose tests run under Debian's python3.11 and freeze for it."""

    python = DEBIAN_PYTHON

    def setUp(self):
        if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
            self.skipTest('runs under %s' % DEBIAN_PYTHON)


class DebianNativeImportTests(DebianFixture):
    """Under Debian's python3.11: programs over Debian's builds of pandas,
    lxml, cryptography, numpy, SciPy and scikit-learn collect every module
    they import when run plain, those their extension modules import
    included; the build names nothing missing but on the one line of
    library code's gaps and the one of optional imports."""

    def test_programs_collect_what_they_import(self):
        self.warm()
        for name, source in DEBIAN_PROGRAMS:
            d = os.path.join(self.tmp, name)
            write(os.path.join(d, 'app.py'), source)
            status, out, err = run([sys.executable, '-S', '-c', DEBIAN_PATH + IMPORTED], d)
            self.assertEqual((status, err), (0, ''), name)
            imported = set(eval(out.splitlines()[-1]))
            coll = find(d)
            # Modules another package imports by a computed name (pandas'
            # optional bottleneck) are for the rules; the packages' own and
            # those their extension modules import are the finder's.
            self.assertEqual(sorted(n for n in imported - collected(coll) - RUNNER
                                    if n.partition('.')[0] in DEBIAN_TOPS), [], name)
            self.assertEqual([m.describe() for m in coll.missing if m.own], [], name)
            # At most the one line of library code's gaps and the one of
            # optional imports, never a line per module.
            lines = missing.summary_lines(coll.missing)
            self.assertEqual([line.partition(' (')[0] for line in lines],
                             ['not found, imported by library code only', 'not found, optional'
                              ][2 - len(lines):], name)

    def test_window_toolkits_follow_the_program(self):
        # Pillow's PIL.ImageQt tries each Qt binding, catching ImportError:
        # a program over it gets no Qt, and the build names PyQt5 left out;
        # a program importing PyQt5 itself gets it.
        for deb in ('python3-pil', 'python3-pyqt5'):
            if not os.path.isdir('/usr/share/doc/' + deb):
                self.skipTest('%s is not installed' % deb)
        self.warm()
        for name, source, wanted in (
                ('imageqt', 'from PIL import ImageQt\n', False),
                ('own-qt', 'from PIL import ImageQt\nfrom PyQt5 import QtCore\n', True)):
            d = os.path.join(self.tmp, name)
            write(os.path.join(d, 'app.py'), source)
            coll = find(d)
            self.assertEqual(('PIL.ImageQt' in coll.modules, 'PyQt5.QtCore' in collected(coll)),
                             (True, wanted), name)
            self.assertEqual(coll.optional_left_out, [] if wanted else ['PyQt5'], name)


class DebianBuildTests(DebianFixture):
    """Under Debian's python3.11: frozen programs over lxml and
    cryptography run as plain with Debian's installation hidden; the
    summary and --why say what brought a package in; an interpreter
    without its library is told Debian's package."""

    def test_interpreter_without_its_library_is_told_the_package(self):
        # The build configuration names a directory without the library.
        def config(name):
            return os.path.join(self.tmp, 'no-lib') if name == 'LIBDIR' else \
                sysconfig.get_config_var(name)
        with self.assertRaises(Failure) as cm:
            collect.interpreter_library(config)
        self.assertEqual(str(cm.exception), 'the interpreter %s has no shared library '
                         'libpython3.11.so.1.0: install it with `apt-get install libpython3.11`'
                         % sys.executable)

    def test_summary_and_why_name_what_brought_a_package_in(self):
        d = os.path.join(self.tmp, 'why')
        program(d, {'app.py': 'import helper\nhelper.show()\n',
                    'helper.py': 'def show():\n    import lxml.etree\n'
                                 '    print(lxml.etree.LXML_VERSION)\n'})
        status, out, err = self.zotpack('-o', 'dist/app', 'app.py', cwd=d)
        self.assertEqual((status, err), (0, ''))
        lines = [line for line in out.splitlines() if line.startswith('zotpack: package ')]
        self.assertEqual([re.sub(r': [0-9.]+ [KM]?B ', ': SIZE ', line) for line in lines],
                         ['zotpack: package lxml: SIZE (helper imports lxml; '
                          'zotpack --why lxml)'])
        self.assertEqual(self.zotpack('--why', 'lxml._elementpath', 'app.py', cwd=d),
                         (0, 'zotpack: app.py -> helper -> lxml.etree -> lxml._elementpath\n',
                          ''))
        self.assertEqual(self.zotpack('--why', 'tomllib', 'app.py', cwd=d),
                         (1, '', 'zotpack: error: tomllib is not imported by app.py\n'))

    def run_frozen(self, exe, args=(), cwd=None, env=None, merged=False):
        """The frozen program run with Debian's python3.11 installation and
        packages hidden."""
        result = run(['unshare', '-m', 'sh', '-c', HIDE_ALL, self.empty,
                      ':'.join(DEBIAN_INSTALLATION), exe] + list(args),
                     cwd or self.elsewhere, env, merged=merged)
        if result[0] == 125 and 'zot-test:' in result[-1]:
            self.fail('cannot hide the installation: %s' % result[-1])
        return result

    def test_frozen_programs_run_as_plain(self):
        for name, source in DEBIAN_PROGRAMS[1:3]:
            d = os.path.join(self.tmp, 'frozen-' + name)
            write(os.path.join(d, 'app.py'), source)
            self.freeze('-q', '-o', 'dist/app', 'app.py', cwd=d)
            expected = self.run_plain(os.path.join(d, 'app.py'))
            self.assertEqual(expected[0], 0, expected)
            self.assertEqual(self.run_frozen(os.path.join(d, 'dist', 'app')), expected, name)


if __name__ == '__main__':
    zotkit.main()
