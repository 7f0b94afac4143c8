# Whole programs frozen with no collection options, run with the
# interpreter's installation hidden and compared with the same programs
# under python2.7: the interpreter's own 2to3 and pip, a program using
# pkg_resources resources, distributions and entry points, a package
# reading its data beside __file__, sqlite3's iterdump, and the example
# hello without the Tk toolkit. Each test class freezes its program once.
# `zotpack_programs_test.py GROUP` runs one group.
import os
import re
import shutil

import zotkit
from zotkit import PREFIX, PYTHON, SOURCE_DIR, Fixture, Package, run, write

BIN = os.path.join(PREFIX, 'bin')


def extracted(exe):
    """The names of the 'x' and 'b' entries of a frozen program."""
    package = Package(exe)
    return sorted(package.names('x')), sorted(package.names('b'))


class TwoToThreeTests(Fixture):
    """The interpreter's bin/2to3: its fixers are listed from the module
    archive, its grammars are package data."""

    SAMPLE = '''
        import urllib2
        print "converted", 1
        d = {}
        if d.has_key('k'):
            print >>sys.stderr, 'x'
        for k, v in d.iteritems():
            raise ValueError, 'no'
        '''
    CASES = (
        ['-l'],
        ['sample.py'],
        ['-f', 'print', '-f', 'has_key', 'sample.py'],
        ['-w', 'sample.py'],
        ['-j', '1', '-x', 'print', '-n', '-w', 'sample.py'],
    )

    @classmethod
    def prepare(cls):
        os.mkdir(os.path.join(cls.tmp, 'tools'))
        shutil.copy(os.path.join(BIN, '2to3'), os.path.join(cls.tmp, 'tools', '2to3'))
        cls.freeze('-q', 'tools/2to3')

    def test_runs_as_under_python(self):
        for i, args in enumerate(self.CASES):
            dirs = []
            for side in ('plain', 'frozen'):
                d = os.path.join(self.elsewhere, '%d-%s' % (i, side))
                write(os.path.join(d, 'sample.py'), self.SAMPLE)
                dirs.append(d)
            expected = run([PYTHON, os.path.join(self.tmp, 'tools', '2to3')] + args, dirs[0])
            got = self.run_frozen(os.path.join(self.tmp, 'dist', '2to3'), args, cwd=dirs[1])
            self.assertEqual(got, expected, args)
            self.assertEqual(sorted(os.listdir(dirs[1])), sorted(os.listdir(dirs[0])), args)
            for f in os.listdir(dirs[0]):
                with open(os.path.join(dirs[0], f)) as a, open(os.path.join(dirs[1], f)) as b:
                    self.assertEqual(b.read(), a.read(), (args, f))
        # The cases do what they say under python2.7.
        self.assertEqual(run([PYTHON, os.path.join(self.tmp, 'tools', '2to3'), '-l'],
                             self.elsewhere)[1].split()[:3],
                         ['Available', 'transformations', 'for'])
        with open(os.path.join(self.elsewhere, '3-plain', 'sample.py')) as f:
            self.assertIn('print("converted", 1)', f.read())

    def test_unknown_fixer(self):
        # The traceback names the same frames; the frozen program has no
        # source lines to show.
        args = ['-f', 'no_such_fixer', 'sample.py']
        expected = run([PYTHON, os.path.join(self.tmp, 'tools', '2to3')] + args, self.elsewhere)
        got = self.run_frozen(os.path.join(self.tmp, 'dist', '2to3'), args)
        self.assertEqual(expected[2].splitlines()[-1],
                         'ImportError: No module named fix_no_such_fixer')
        self.assertEqual((got[0], got[1], got[2].splitlines()[-1]),
                         (expected[0], expected[1], expected[2].splitlines()[-1]))


class PipTests(Fixture):
    """The interpreter's bin/pip, with its vendored packages, its data and
    its own distribution's metadata."""

    @classmethod
    def prepare(cls):
        os.mkdir(os.path.join(cls.tmp, 'tools'))
        shutil.copy(os.path.join(BIN, 'pip'), os.path.join(cls.tmp, 'tools', 'pip'))
        cls.freeze('-q', 'tools/pip')
        home = os.path.join(cls.tmp, 'home')
        os.mkdir(home)
        # pip reads and writes below the home directory; no network.
        cls.env = {'HOME': home, 'XDG_CACHE_HOME': home, 'XDG_CONFIG_HOME': home,
                   'PIP_CONFIG_FILE': os.devnull, 'PIP_DISABLE_PIP_VERSION_CHECK': '1',
                   'PIP_NO_INDEX': '1'}

    def both(self, args):
        expected = run([PYTHON, os.path.join(self.tmp, 'tools', 'pip')] + args, self.elsewhere,
                       self.env)
        got = self.run_frozen(os.path.join(self.tmp, 'dist', 'pip'), args, env=self.env)
        return expected, got

    def test_help_as_under_python(self):
        for args, says in ((['help'], 'Install packages.'),
                           (['help', 'install'], '--requirement <file>'),
                           (['help', 'list'], '--outdated'),
                           (['no-such-command'], 'unknown command "no-such-command"')):
            expected, got = self.both(args)
            self.assertIn(says, expected[1] + expected[2], args)
            self.assertEqual(got, expected, args)

    def test_version_apart_from_its_location(self):
        expected, got = self.both(['--version'])
        where = re.compile(r'^(pip \S+ from )(\S+)( \(python 2\.7\)\n)$')
        self.assertRegexpMatches(expected[1], where)
        self.assertRegexpMatches(got[1], where)
        self.assertEqual((got[0], where.sub(r'\1\3', got[1]), got[2]),
                         (expected[0], where.sub(r'\1\3', expected[1]), expected[2]))

    def test_list_shows_the_shipped_distributions(self):
        # The frozen pip lists the distributions shipped in it (its own
        # metadata: the program collects no other distribution's modules),
        # python2.7 those of its installation: the rows of the shipped ones
        # are the same.
        names = extracted(os.path.join(self.tmp, 'dist', 'pip'))[0]
        shipped = sorted(n.split('-')[0] for n in names if n.endswith('.dist-info/METADATA'))
        self.assertEqual(shipped, ['pip'])
        expected, got = self.both(['list'])

        def rows(out):
            lines = out.splitlines()
            self.assertEqual(lines[0].split(), ['Package', 'Version'])
            return [tuple(line.split()) for line in lines[2:]]
        self.assertEqual((got[0], got[2]), (expected[0], expected[2]))
        self.assertEqual(rows(got[1]), [r for r in rows(expected[1]) if r[0] in shipped])
        self.assertEqual([r[0] for r in rows(got[1])], shipped)


PKG_PROGRAM = '''
    import os
    import pkgutil

    import pkg_resources as rs

    import mypkg

    here = os.path.dirname(os.path.abspath(mypkg.__file__))
    print repr(rs.resource_string('mypkg', 'res/hello.txt'))
    print repr(rs.resource_stream('mypkg', 'res/hello.txt').read())
    print repr(rs.resource_stream('mypkg', 'res/sub/deep.txt').read())
    print repr(pkgutil.get_data('mypkg', 'res/sub/deep.txt'))
    for name in ('res/hello.txt', 'res/none.txt', 'res/sub', 'res/sub/deep.txt', 'res'):
        print name, rs.resource_exists('mypkg', name), rs.resource_isdir('mypkg', name)
    print rs.resource_listdir('mypkg', 'res'), rs.resource_listdir('mypkg', 'res/sub')
    for name in ('res/hello.txt', 'res/sub/deep.txt'):
        path = rs.resource_filename('mypkg', name)
        with open(path) as f:
            print os.path.relpath(path, here), repr(f.read())
    print rs.get_distribution('setuptools').version
    print rs.get_distribution('mypkg').version, rs.get_distribution('mypkg').project_name
    for ep in sorted(rs.iter_entry_points('mypkg.greeters'), key=lambda e: e.name):
        print ep.name, ep.module_name, ep.load()()
    print [d.project_name for d in rs.require('mypkg')]
    try:
        rs.get_distribution('not-installed-anywhere')
    except rs.DistributionNotFound as e:
        print 'not found:', e
'''


class PkgResourcesTests(Fixture):
    """A program reading its package's resources through pkg_resources
    (one of them only in the module archive), the version of setuptools
    and its own distribution, whose entry point names a module that only
    --collect brings."""

    @classmethod
    def prepare(cls):
        src = os.path.join(cls.tmp, 'src')
        write(os.path.join(src, 'prog.py'), PKG_PROGRAM)
        write(os.path.join(src, 'mypkg', '__init__.py'), 'VALUE = 1\n')
        write(os.path.join(src, 'mypkg', 'plugins.py'), 'def hello():\n    return "hello"\n')
        write(os.path.join(src, 'mypkg', 'res', 'hello.txt'), 'hello data\n')
        write(os.path.join(src, 'mypkg', 'res', 'sub', 'deep.txt'), 'deep data\n')
        info = os.path.join(src, 'mypkg-1.5.dist-info')
        write(os.path.join(info, 'METADATA'), 'Metadata-Version: 2.1\nName: mypkg\nVersion: 1.5\n')
        write(os.path.join(info, 'top_level.txt'), 'mypkg\n')
        write(os.path.join(info, 'entry_points.txt'),
              '[mypkg.greeters]\nhi = mypkg.plugins:hello\n')
        cls.src = src
        cls.freeze('-q', '--collect', 'mypkg', '--exclude-data', 'mypkg/res/sub/*',
                   '--add-resource', 'src/mypkg/res/sub/deep.txt:mypkg/res/sub', 'src/prog.py')

    def test_runs_as_under_python(self):
        expected = self.run_plain(os.path.join(self.src, 'prog.py'))
        self.assertEqual(expected[0], 0, expected[2])
        self.assertIn("hi mypkg.plugins hello\n", expected[1])
        got = self.run_frozen(os.path.join(self.tmp, 'dist', 'prog'))
        self.assertEqual(got, expected)

    def test_shipped_files(self):
        data = extracted(os.path.join(self.tmp, 'dist', 'prog'))[0]
        self.assertEqual([n for n in data if n.startswith('mypkg')], [
            'mypkg-1.5.dist-info/METADATA', 'mypkg-1.5.dist-info/entry_points.txt',
            'mypkg-1.5.dist-info/top_level.txt', 'mypkg/res/hello.txt'])
        self.assertIn('setuptools-41.2.0.dist-info/entry_points.txt', data)


DATA_PROGRAM = '''
    import os
    import pkgutil
    import sqlite3

    import reader

    here = os.path.dirname(reader.__file__)
    with open(os.path.join(here, 'words.txt')) as f:
        print f.read().split()
    print pkgutil.get_data('reader', 'tables/table.csv').split()
    print reader.load('tables/table.csv') == pkgutil.get_data('reader', 'tables/table.csv')
    print sorted(os.listdir(os.path.join(here, 'tables')))
    con = sqlite3.connect(':memory:')
    con.execute('create table t (a, b)')
    con.executemany('insert into t values (?, ?)', [(1, 'x'), (2, None), (3, u'caf\\xe9')])
    for line in con.iterdump():
        print line.encode('utf-8')
'''
READER = '''
    import os


    def load(name):
        """A data file read through the package's loader, or from disk."""
        path = os.path.join(os.path.dirname(__file__), name)
        loader = globals().get('__loader__')
        if loader is not None:
            return loader.get_data(path)
        with open(path, 'rb') as f:
            return f.read()
'''


class PackageDataTests(Fixture):
    """A package reading its data files beside its __file__, through
    pkgutil and through its loader; sqlite3's iterdump."""

    @classmethod
    def prepare(cls):
        src = os.path.join(cls.tmp, 'src')
        write(os.path.join(src, 'prog.py'), DATA_PROGRAM)
        write(os.path.join(src, 'reader', '__init__.py'), READER)
        write(os.path.join(src, 'reader', 'words.txt'), 'alpha beta\n')
        write(os.path.join(src, 'reader', 'tables', 'table.csv'), 'a,1\nb,2\n')
        write(os.path.join(src, 'reader', 'tests', 'fixture.txt'), 'not shipped\n')
        write(os.path.join(src, 'reader', 'unused', '__init__.py'), '')
        write(os.path.join(src, 'reader', 'unused', 'unused.txt'), 'not shipped\n')
        write(os.path.join(src, 'reader', 'words.txt~'), 'an editor backup\n')
        cls.src = src
        cls.freeze('src/prog.py')

    def test_runs_as_under_python(self):
        expected = self.run_plain(os.path.join(self.src, 'prog.py'))
        self.assertEqual(expected[0], 0, expected[2])
        self.assertIn('INSERT INTO "t" VALUES(2,NULL);', expected[1])
        self.assertEqual(self.run_frozen(os.path.join(self.tmp, 'dist', 'prog')), expected)

    def test_shipped_files(self):
        self.assertEqual(extracted(os.path.join(self.tmp, 'dist', 'prog'))[0],
                         ['reader/tables/table.csv', 'reader/words.txt'])

    def test_summary_counts_package_data(self):
        status, out, err = self.zotpack('-o', 'again/prog', 'src/prog.py')
        self.assertEqual((status, err), (0, ''))
        self.assertIn('zotpack: 2 package data files (19 B)\n', out)


class UserRulesTests(Fixture):
    """A user's rules file brings a module imported by a computed name and
    leaves data out; mistakes in the new options are one-line errors."""

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'prog.py'), '''
            import os
            import plug
            print plug.load('impl').NAME
            here = os.path.dirname(plug.__file__)
            print [os.path.exists(os.path.join(here, f)) for f in ('keep.txt', 'huge.bin')]
            ''')
        write(os.path.join(cls.tmp, 'plug', '__init__.py'), '''
            def load(name):
                return getattr(__import__('plug.' + name), name)
            ''')
        write(os.path.join(cls.tmp, 'plug', 'impl.py'), 'NAME = "the implementation"\n')
        write(os.path.join(cls.tmp, 'plug', 'keep.txt'), 'kept\n')
        write(os.path.join(cls.tmp, 'plug', 'huge.bin'), 'left out\n')
        write(os.path.join(cls.tmp, 'plug.ini'), '''
            # What plug loads by name.
            [plug]
            hidden-imports = plug.impl
            exclude-data = plug/*.bin
            ''')
        write(os.path.join(cls.tmp, 'bad.ini'), '[plug]\nhidden = plug.impl\n')
        cls.freeze('-q', '--rules', 'plug.ini', 'prog.py')

    def test_runs_as_under_python_without_the_excluded_data(self):
        expected = self.run_plain(os.path.join(self.tmp, 'prog.py'))
        self.assertEqual(expected, (0, 'the implementation\n[True, True]\n', ''))
        got = self.run_frozen(os.path.join(self.tmp, 'dist', 'prog'))
        self.assertEqual(got, (0, 'the implementation\n[True, False]\n', ''))

    def test_errors(self):
        cases = (
            (['--collect', 'nopkg', 'prog.py'],
             'zotpack: error: --collect: package not found: nopkg\n'),
            (['--hidden-import', 'nopkg.*', 'prog.py'],
             'zotpack: error: hidden import not found: nopkg.*\n'),
            (['--rules', 'absent.ini', 'prog.py'],
             'zotpack: error: cannot read rules file absent.ini: No such file or directory\n'),
            (['--rules', 'bad.ini', 'prog.py'],
             "zotpack: error: bad.ini, section [plug]: unknown key 'hidden'\n"),
        )
        for args, message in cases:
            self.assertEqual(self.zotpack('-o', 'out/prog', *args), (1, '', message), args)
            self.assertFalse(os.path.exists(os.path.join(self.tmp, 'out')), args)


class HelloTests(Fixture):
    """The example program carries no window toolkit."""

    @classmethod
    def prepare(cls):
        cls.freeze('-q', os.path.join(SOURCE_DIR, 'examples', 'hello', 'hello.py'))

    def test_no_toolkit(self):
        exe = os.path.join(self.tmp, 'dist', 'hello')
        binaries = extracted(exe)[1]
        self.assertIn('libpython2.7.so.1.0', binaries)
        self.assertEqual([b for b in binaries if re.match(r'(_tkinter|libtk|libtcl|libX)', b)], [])
        expected = self.run_plain(os.path.join(SOURCE_DIR, 'examples', 'hello', 'hello.py'),
                                  ['you'])
        got = self.run_frozen(exe, ['you'])
        self.assertEqual(got[:2],
                         (expected[0], expected[1].replace('"frozen": false', '"frozen": true')))


if __name__ == '__main__':
    zotkit.main()
