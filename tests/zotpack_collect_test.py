# In-process tests of what zotpack collects beside the modules a program
# imports: the per-package rules (zotpack/rules.py, the shipped rules.ini),
# the module finder with those rules, package data and distribution
# metadata (zotpack/data.py), and the run-time fixes the importer calls
# (runtime/_zotfixes.py) on modules read from a module archive written by
# zotpack's own writer. `zotpack_collect_test.py GROUP` runs one group.
import marshal
import os
import sys
import textwrap
from StringIO import StringIO

import zotkit
from zotkit import RUNTIME_DIR, Fixture, load_start_up_module, write
from zotpack import Failure, buildcache, data, finder, rules
from zotpack.archive import DATA, MODULE, PACKAGE, module_archive
from zotpack.storage import Storer


class TempDir(Fixture):
    """A temporary directory per test class, and rules files in it."""

    def rules_file(self, name, text):
        path = os.path.join(self.tmp, name)
        write(path, text)
        return path


class RulesFileTests(TempDir):
    """Rules files are read strictly: a mistake is an error naming the file
    and the section, never a rule silently ignored."""

    def test_user_rules_extend_the_shipped_ones(self):
        path = self.rules_file('extra.ini', '''
            [plug]
            hidden-imports = plug.* other
            exclude-modules = plug.heavy*
            data = plug/tests/*.txt
            exclude-data = plug/*.bin
            fixes = plug.core:lib2to3_fixer_names
            distributions = plug-dist
            program-only = yes

            [Group]
            modules = one two.three
            ''')
        shipped = rules.load()
        loaded = rules.load([path])
        self.assertEqual(len(loaded), len(shipped) + 2)
        plug, group = loaded[-2:]
        self.assertEqual((plug.modules, plug.hidden_imports, plug.exclude_modules, plug.data,
                          plug.exclude_data, plug.fixes, plug.distributions, plug.program_only),
                         (('plug',), ['plug.*', 'other'], ['plug.heavy*'], ['plug/tests/*.txt'],
                          ['plug/*.bin'], [('plug.core', 'lib2to3_fixer_names')], ['plug-dist'],
                          True))
        self.assertEqual((group.modules, group.program_only), (('one', 'two.three'), False))
        self.assertEqual([group.covers(n) for n in ('one', 'one.x', 'two', 'two.three.y', 'ones')],
                         [True, True, False, True, False])

    def test_mistakes_are_errors(self):
        cases = (
            ('[a]\nimports = x\n', "section [a]: unknown key 'imports'"),
            ('[a]\nprogram-only = maybe\n', "section [a]: program-only is yes or no, not 'maybe'"),
            ('[a]\nfixes = a.b\n', "section [a]: a fix is MODULE:FUNCTION, not 'a.b'"),
            ('[a]\nfixes = a:no_such_fix\n', 'section [a]: no run-time fix named no_such_fix'),
            ('[a]\nfixes = a:_archive_name\n', 'section [a]: no run-time fix named _archive_name'),
        )
        for i, (text, message) in enumerate(cases):
            path = self.rules_file('bad%d.ini' % i, text)
            with self.assertRaises(Failure) as cm:
                rules.load([path])
            self.assertEqual(str(cm.exception), '%s, %s' % (path, message))
        path = self.rules_file('noheader.ini', 'hidden-imports = x\n')
        with self.assertRaises(Failure) as cm:
            rules.load([path])
        self.assertEqual(str(cm.exception),
                         "rules file %s: File contains no section headers. file: %s, line: 1 "
                         "'hidden-imports = x\\n'" % (path, path))
        with self.assertRaises(Failure) as cm:
            rules.load([os.path.join(self.tmp, 'absent.ini')])
        self.assertEqual(str(cm.exception), 'cannot read rules file %s: No such file or directory'
                         % os.path.join(self.tmp, 'absent.ini'))


def collection(tmp, name, text, files=None, hidden=(), excludes=(), collect=(), rule_files=(),
               **options):
    """find_modules on a script `text` written with `files` in a directory
    of its own, reading modules through the build cache of `tmp`'s class
    (the warm cache's copy: the finder's reading of the standard library's
    modules is the same for every test); `options` are find_modules'."""
    d = os.path.join(tmp, name)
    for rel, body in sorted((files or {}).items()):
        write(os.path.join(d, rel), body)
    script = os.path.join(d, 'main.py')
    write(script, text)
    return finder.find_modules(script, list(hidden), list(excludes), True, False,
                               rules.load(list(rule_files)), list(collect),
                               buildcache.Cache.open(), **options)


PLUG = {
    'plug/__init__.py': 'def load(name):\n    return __import__("plug." + name)\n',
    'plug/alpha.py': 'import colorsys\n',
    'plug/heavy.py': 'X = 1\n',
    'plug/sub/__init__.py': '',
    'plug/sub/beta.py': 'import gettext\n',
    'plug/tests/__init__.py': '',
    'plug/tests/test_alpha.py': 'import unittest\n',
    'plug/notes/readme.py': 'not a module: no package here\n',
    'plug/1bad.py': 'not a module name\n',
}


class FinderRuleTests(TempDir):
    """The module finder with the shipped rules and a user's."""

    @classmethod
    def prepare(cls):
        cls.warm()

    def test_shipped_rules(self):
        # (name, script, modules or extensions that must be collected,
        #  ones that must not)
        cases = (
            ('codecs', 'import json\n',
             ['encodings.utf_8', 'encodings.latin_1', 'encodings.cp1252', 'encodings.rot_13',
              finder.FIXES_MODULE],
             ['encodings.big5', 'encodings.shift_jis', 'encodings.gb2312', 'encodings.hz']),
            ('sqlite', 'import sqlite3\n', ['sqlite3.dump', '_sqlite3'], []),
            ('email', 'import email\n',
             ['email.mime.image', 'email.mime.text', 'email.utils', 'email.generator'],
             ['email.test', 'email.test.test_email']),
            ('lib2to3', 'from lib2to3.main import main\n',
             ['lib2to3.fixes.fix_print', 'lib2to3.fixes.fix_has_key', 'lib2to3.pygram'], []),
            ('pkg_resources', 'import pkg_resources\n',
             ['pkg_resources._vendor.packaging.version', 'pkg_resources._vendor.six',
              'pkg_resources.extern', 'pipes', 'urlparse'], []),
            # The codecs alone bring neither idna's unicodedata nor the
            # modules the run-time fixes use (pkgutil and its inspect).
            ('hello', 'print "hi"\n', ['encodings.hex_codec', 'encodings.punycode'],
             ['encodings.idna', 'unicodedata', 'pkgutil', 'inspect']),
            ('idna', 'import encodings.idna\n', ['encodings.idna', 'unicodedata'], []),
            ('socket', 'import socket\n', ['encodings.idna', 'unicodedata'], []),
            # Last: its left-out modules are checked below.
            ('pydoc', 'import pydoc\n', ['pydoc', 'inspect'],
             ['Tkinter', '_tkinter', 'Tkconstants']),
        )
        for name, text, present, absent in cases:
            coll = collection(self.tmp, name, text)
            found = set(coll.modules) | set(coll.extensions)
            self.assertEqual([m for m in present if m not in found], [], name)
            self.assertEqual([m for m in absent if m in found], [], name)
        self.assertEqual(coll.left_out, ['Tkinter'])
        self.assertNotIn('Tkinter', coll.missing)

    def test_fixes_of_collected_modules_only(self):
        coll = collection(self.tmp, 'fix2to3', 'from lib2to3 import refactor\n')
        self.assertEqual(coll.fixes, {'lib2to3.refactor': ['lib2to3_fixer_names']})
        coll = collection(self.tmp, 'fixnone', 'import lib2to3\n')
        self.assertEqual(coll.fixes, {})

    def test_program_only_modules_follow_the_program(self):
        # Who imports the toolkit: the script itself, a module of the
        # program (through another program-only module), or only the
        # standard library.
        cases = (
            ('direct', 'import pydoc\nimport Tkinter\n', {}, True),
            ('own', 'import pydoc\nimport gui\n', {'gui.py': 'import tkFileDialog\n'}, True),
            ('through-library', 'import pydoc\nfrom idlelib import PyShell\n', {}, True),
            ('none', 'import pydoc\nimport colorsys\n', {}, False),
        )
        for name, text, files, wanted in cases:
            coll = collection(self.tmp, 'po-' + name, text, files)
            self.assertEqual(('_tkinter' in coll.extensions, 'Tkinter' in coll.modules),
                             (wanted, wanted), name)

    def test_program_only_modules_imported_by_libraries(self):
        # Libraries installed in a stand-in installation's site directory:
        # one imports the toolkit optionally (ImportError caught, or for
        # another Python), one requires it. The library's optional import
        # leaves it to the program; the program's own import, guarded or
        # not, and a library's required one bring it.
        site = os.path.join(self.tmp, 'inst', 'lib', 'site-packages')
        for rel, body in sorted({
                'imglib/__init__.py': 'try:\n    from toolkit import widgets\n'
                                      'except ImportError:\n    widgets = None\n',
                'branchy.py': 'import sys\nif sys.version_info >= (4,):\n    import toolkit\n',
                'needy.py': 'import toolkit.widgets\n',
                'toolkit/__init__.py': 'from toolkit import core, widgets\n',
                'toolkit/core.py': '', 'toolkit/widgets.py': 'import colorsys\n'}.items()):
            write(os.path.join(site, rel), body)
        rule = self.rules_file('toolkit.ini', '[toolkit]\nprogram-only = yes\n')
        mine = {'mine.py': 'try:\n    import toolkit\nexcept ImportError:\n    pass\n'}
        cases = (
            ('library-optional', 'import imglib\n', False),
            ('library-branch', 'import branchy\n', False),
            ('library-required', 'import imglib\nimport needy\n', True),
            ('program', 'import imglib\nfrom toolkit import widgets\n', True),
            ('program-optional', 'import imglib\nimport mine\n', True),
        )
        sys.path.append(site)
        try:
            for name, text, wanted in cases:
                coll = collection(self.tmp, 'tk-' + name, text, mine, rule_files=[rule],
                                  installation=(os.path.join(self.tmp, 'inst'),))
                self.assertEqual(sorted(m for m in coll.modules if m.startswith('toolkit')),
                                 ['toolkit', 'toolkit.core', 'toolkit.widgets'] if wanted else [],
                                 name)
                self.assertEqual((coll.left_out, coll.optional_left_out),
                                 ([], []) if wanted else (['toolkit'], ['toolkit']), name)
                self.assertEqual('colorsys' in coll.modules, wanted, name)
        finally:
            sys.path.remove(site)

    def test_explicit_options_override_rule_exclusions(self):
        coll = collection(self.tmp, 'big5', 'import json\n', hidden=['encodings.big5'],
                          excludes=['encodings.rot_13'])
        self.assertIn('encodings.big5', coll.modules)
        self.assertIn('_codecs_tw', coll.extensions)
        self.assertNotIn('encodings.rot_13', coll.modules)
        self.assertNotIn('encodings.shift_jis', coll.modules)

    def test_collect_and_user_rules(self):
        rule = self.rules_file('plug.ini', '''
            [plug]
            hidden-imports = plug.*
            exclude-modules = plug.heavy
            ''')
        # "!PATTERN" leaves modules out of the section's tree only: an
        # import still brings them.
        skip = self.rules_file('skip.ini', '''
            [plug]
            hidden-imports = plug.* !plug.alpha !plug.sub.*
            ''')
        plug_modules = lambda coll: sorted(m for m in coll.modules if m.startswith('plug'))  # noqa
        everything = ['plug', 'plug.alpha', 'plug.heavy', 'plug.sub', 'plug.sub.beta']
        cases = (
            ('plain', {}, ['plug']),
            ('collect', {'collect': ['plug']}, everything),
            ('hidden-tree', {'hidden': ['plug.*']}, everything),
            ('rule', {'rule_files': [rule]}, ['plug', 'plug.alpha', 'plug.sub', 'plug.sub.beta']),
            ('rule-skip', {'rule_files': [skip]}, ['plug', 'plug.heavy', 'plug.sub']),
            ('rule-skip-imported', {'rule_files': [skip], 'text': 'import plug.alpha\n'},
             ['plug', 'plug.alpha', 'plug.heavy', 'plug.sub']),
            ('rule-and-collect', {'rule_files': [rule], 'collect': ['plug']}, everything),
            ('exclude', {'collect': ['plug'], 'excludes': ['plug.sub']},
             ['plug', 'plug.alpha', 'plug.heavy']),
        )
        for name, opts, expected in cases:
            text = opts.pop('text', 'import plug\n')
            coll = collection(self.tmp, 'plug-' + name, text, PLUG, **opts)
            self.assertEqual(plug_modules(coll), expected, name)
            # What the collected modules import comes too.
            self.assertEqual('gettext' in coll.modules, 'plug.sub.beta' in coll.modules, name)
        with self.assertRaises(Failure) as cm:
            collection(self.tmp, 'plug-unknown', 'import plug\n', PLUG, collect=['plugin'])
        self.assertEqual(str(cm.exception), '--collect: package not found: plugin')
        with self.assertRaises(Failure) as cm:
            collection(self.tmp, 'plug-unknown', 'import plug\n', PLUG, hidden=['plugin.*'])
        self.assertEqual(str(cm.exception), 'hidden import not found: plugin.*')

    def test_modules_named_by_literals_in_import_calls(self):
        # What a call imports by a literal name is collected when found;
        # a computed name, a relative one, or one not found are passed over
        # silently (the call is how code imports what it can do without).
        script = '\n'.join([
            'import importlib',
            'from test import test_support',
            "crypt = test_support.import_module('crypt')",
            "colorsys = importlib.import_module('colorsys')",
            "quopri = __import__('quopri')",
            "plug = __import__('plug.' + 'alpha')",
            "gone = test_support.import_module('no_such_module_anywhere')",
            "rel = importlib.import_module('.heavy', 'plug')", ''])
        coll = collection(self.tmp, 'literals', script, PLUG)
        # The library's literal imports of a program-only module (the test
        # suite's import_module('Tkinter')) follow the rule.
        tcl = collection(self.tmp, 'tcl', 'import test.test_tcl\n')
        self.assertIn('test.test_tcl', tcl.modules)
        self.assertNotIn('_tkinter', tcl.extensions)
        found = set(coll.modules) | set(coll.extensions)
        self.assertEqual(sorted(found & set(['crypt', 'colorsys', 'quopri', 'plug.alpha',
                                             'plug.heavy', 'no_such_module_anywhere'])),
                         ['colorsys', 'crypt', 'quopri'])
        self.assertEqual([m.name for m in coll.missing if m.name.startswith('no_such')], [])

    def test_modules_below_a_package_that_do_not_compile(self):
        # Collecting a whole package keeps, with a warning, a module that
        # does not compile (a test fixture, code for another Python) as
        # broken: importing it raises its SyntaxError, as under python2.7.
        # The module importing it stays; the program's own import of it is
        # an error.
        files = {'lib/__init__.py': '', 'lib/py3.py': 'print("x", end="")\n',
                 'lib/uses.py': 'from lib import py3\n', 'lib/fine.py': ''}
        err = sys.stderr
        sys.stderr = captured = StringIO()
        try:
            coll = collection(self.tmp, 'lenient', 'import lib\n', files, collect=['lib'])
        finally:
            sys.stderr = err
        self.assertEqual(sorted(m for m in coll.modules if m.startswith('lib')),
                         ['lib', 'lib.fine', 'lib.uses'])
        path = os.path.join(self.tmp, 'lenient', 'lib', 'py3.py')
        self.assertEqual(captured.getvalue(), 'zotpack: warning: lib.py3 does not compile (%s, '
                         'line 1: invalid syntax); importing it raises SyntaxError\n' % path)
        self.assertEqual(sorted(coll.broken), ['lib.py3'])
        self.assertEqual(coll.broken['lib.py3'][1].lineno, 1)
        self.assertEqual([m.name for m in coll.missing if m.name.startswith('lib')], [])
        with self.assertRaises(Failure) as cm:
            collection(self.tmp, 'strict', 'import lib.uses\n', files)
        self.assertEqual(str(cm.exception), 'cannot compile %s, line 1: invalid syntax'
                         % os.path.join(self.tmp, 'strict', 'lib', 'py3.py'))


DATA_FILES = {
    'pack/__init__.py': 'import pack.used\n',
    'pack/words.txt': 'w\n',
    'pack/logo.png': 'p\n',
    'pack/tables/a.csv': 'a\n',
    'pack/tables/deep/b.csv': 'b\n',
    'pack/tables/script.py': 'print "a fixture: data, no import reaches it"\n',
    'pack/tables/plugins/__init__.py': '# a package inside data is data\n',
    'pack/mod.py': 'X = 1\n',
    'pack/used/__init__.py': '',
    'pack/used/used.dat': 'u\n',
    'pack/unused/__init__.py': '',
    'pack/unused/unused.dat': 'x\n',
    'pack/tests/fixture.txt': 't\n',
    'pack/test/fixture.txt': 't\n',
    'pack/__pycache__/x.bin': 'c\n',
    'pack/.git/config': 'g\n',
    'pack/words.txt~': 'e\n',
    'pack/.words.txt.swp': 'e\n',
    'pack/#words.txt#': 'e\n',
    'pack/mod.pyc': 'c\n',
    'pack/ext.so': 'e\n',
    'pack/big.bin': 'b\n',
}


class DataTests(TempDir):
    """Package data and distribution metadata, as (work-directory name,
    source) pairs."""

    @classmethod
    def prepare(cls):
        files = dict(DATA_FILES)
        for name in ('fine-1.0.dist-info', 'other-2.0.dist-info'):
            files[name + '/METADATA'] = 'Name: %s\n' % name.split('-')[0]
        files['fine-1.0.dist-info/top_level.txt'] = 'pack\n'
        files['fine-1.0.dist-info/sub/extra.txt'] = 'x\n'
        files['other-2.0.dist-info/top_level.txt'] = 'other\n'
        files['asked-3.0-py2.7.egg-info'] = 'Name: asked\n'
        cls.files = files

    def coll(self, name, rule_text=None):
        rule_files = [self.rules_file(name + '.ini', rule_text)] if rule_text else []
        coll = collection(self.tmp, name, 'import pack\n', self.files, rule_files=rule_files)
        os.mkfifo(os.path.join(self.tmp, name, 'pack', 'tables', 'pipe.csv'))
        return coll

    def names(self, pairs, d):
        for rel, src in pairs:
            self.assertEqual(os.path.relpath(src, os.path.join(self.tmp, d)), rel)
        return [rel for rel, _ in pairs]

    def test_package_data(self):
        default = ['pack/big.bin', 'pack/logo.png', 'pack/tables/a.csv', 'pack/tables/deep/b.csv',
                   'pack/tables/plugins/__init__.py', 'pack/tables/script.py',
                   'pack/used/used.dat', 'pack/words.txt']
        cases = (
            ('default', None, (), default),
            ('excluded', None, ('pack/*.bin', '*/deep/*', 'pack/tables/*.py'),
             ['pack/logo.png', 'pack/tables/a.csv', 'pack/used/used.dat', 'pack/words.txt']),
            ('rule', '[pack]\ndata = pack/tests/*.txt pack/m*.py\nexclude-data = *.png\n',
             (), ['pack/big.bin', 'pack/mod.py', 'pack/tables/a.csv', 'pack/tables/deep/b.csv',
                  'pack/tables/plugins/__init__.py', 'pack/tables/script.py',
                  'pack/tests/fixture.txt', 'pack/used/used.dat', 'pack/words.txt']),
            ('rule-elsewhere', '[other]\ndata = pack/tests/*.txt\n', (), default),
        )
        for name, rule_text, exclude, expected in cases:
            coll = self.coll(name, rule_text)
            got = self.names(data.package_data(coll, exclude), name)
            self.assertEqual(got, expected, (name, got))

    def test_distribution_metadata(self):
        coll = self.coll('dists', '[pack]\ndistributions = Asked\n')
        got = self.names(data.distribution_files(coll, finder.search_path(
            os.path.join(self.tmp, 'dists', 'main.py'))), 'dists')
        self.assertEqual(got, ['asked-3.0-py2.7.egg-info', 'fine-1.0.dist-info/METADATA',
                               'fine-1.0.dist-info/sub/extra.txt',
                               'fine-1.0.dist-info/top_level.txt'])

    def test_distribution_without_top_level_names_its_modules_in_its_record(self):
        # Wheels made without setuptools have no top_level.txt: the first
        # names of the paths in RECORD are the distribution's modules.
        files = {'pack/__init__.py': '', 'single.py': '',
                 'rec-1.0.dist-info/METADATA': 'Name: rec\n',
                 'rec-1.0.dist-info/RECORD': 'pack/__init__.py,sha256=x,1\n'
                                             'rec-1.0.dist-info/METADATA,,\n'
                                             '../../bin/rec,,\n',
                 'one-2.0.dist-info/RECORD': 'single.py,,\n__pycache__/single.pyc,,\n',
                 'unused-3.0.dist-info/RECORD': 'unused/__init__.py,,\n'}
        coll = collection(self.tmp, 'records', 'import pack, single\n', files)
        got = self.names(data.distribution_files(coll, [os.path.join(self.tmp, 'records')]),
                         'records')
        self.assertEqual(got, ['one-2.0.dist-info/RECORD', 'rec-1.0.dist-info/METADATA',
                               'rec-1.0.dist-info/RECORD'])

    def test_first_distribution_on_the_path_wins(self):
        coll = self.coll('first')
        first = os.path.join(self.tmp, 'first')
        second = os.path.join(self.tmp, 'second')
        write(os.path.join(second, 'fine-0.9.dist-info', 'top_level.txt'), 'pack\n')
        write(os.path.join(second, 'pack-9.dist-info', 'top_level.txt'), 'pack\n')
        got = data.distribution_files(coll, [first, second])
        self.assertEqual([(rel, os.path.dirname(src)) for rel, src in got], [
            ('fine-1.0.dist-info/METADATA', os.path.join(first, 'fine-1.0.dist-info')),
            ('fine-1.0.dist-info/sub/extra.txt', os.path.join(first, 'fine-1.0.dist-info', 'sub')),
            ('fine-1.0.dist-info/top_level.txt', os.path.join(first, 'fine-1.0.dist-info')),
            ('pack-9.dist-info/top_level.txt', os.path.join(second, 'pack-9.dist-info'))])


class ArchiveFixTests(TempDir):
    """Modules read by the importer from an archive that zotpack's writer
    made; the run-time fixes named for a module run right after it."""

    REFACTOR = '''
        def get_all_fix_names(fixer_pkg, remove_prefix=True):
            """The fixers of a package."""
            import os
            return os.listdir(os.path.dirname(__import__(fixer_pkg).__file__))
        '''

    @classmethod
    def prepare(cls):
        def code(text, name):
            return marshal.dumps(compile(textwrap.dedent(text), name, 'exec'))
        items = [
            (PACKAGE, 'zt_fixers', code('', 'zt_fixers/__init__.py')),
            (MODULE, 'zt_fixers.fix_one', code('', 'zt_fixers/fix_one.py')),
            (MODULE, 'zt_fixers.fix_two', code('', 'zt_fixers/fix_two.py')),
            (MODULE, 'zt_fixers.helper', code('', 'zt_fixers/helper.py')),
            (PACKAGE, 'zt_fixers.fix_pkg', code('', 'zt_fixers/fix_pkg/__init__.py')),
            (MODULE, 'zt_refactor', code(cls.REFACTOR, 'zt_refactor.py')),
            (MODULE, 'zt_broken', code('X = 1\n', 'zt_broken.py')),
            (PACKAGE, 'zt_res', code('', 'zt_res/__init__.py')),
            (DATA, 'zt_res/res/a.txt', 'archived a\n'),
            (DATA, 'zt_res/res/deep/b.txt', 'archived b\n'),
        ]
        cls.path = os.path.join(cls.tmp, 'modules')
        with open(cls.path, 'wb') as f:
            f.write('lead bytes' + module_archive(items, Storer(True)))
        cls.work = os.path.join(cls.tmp, 'work')
        write(os.path.join(cls.work, 'zt_res', 'disk.txt'), 'on disk\n')
        write(os.path.join(cls.work, 'zt_res', 'res', 'c.txt'), 'extracted c\n')
        sys.path.insert(0, RUNTIME_DIR)
        import _zotimport
        cls.importer = _zotimport
        cls.saved = (list(sys.path), list(sys.path_hooks), _zotimport.workdir,
                     dict(_zotimport.fixes))
        load_start_up_module()
        _zotimport.install(cls.work)
        sys.path.insert(0, '%s?%d' % (cls.path, len('lead bytes')))

    @classmethod
    def tearDownClass(cls):
        sys.path[:], sys.path_hooks[:], cls.importer.workdir, fixes = cls.saved
        cls.importer.fixes.clear()
        cls.importer.fixes.update(fixes)
        for name in list(sys.modules):
            if name.startswith('zt_'):
                del sys.modules[name]
        sys.path_importer_cache.clear()
        TempDir.tearDownClass.im_func(cls)

    def test_fixer_names_listed_through_the_archive(self):
        self.importer.fixes['zt_refactor'] = ['lib2to3_fixer_names']
        import zt_refactor
        self.assertEqual(zt_refactor.get_all_fix_names('zt_fixers'), ['one', 'two'])
        self.assertEqual(zt_refactor.get_all_fix_names('zt_fixers', False),
                         ['fix_one', 'fix_two'])
        self.assertEqual(zt_refactor.get_all_fix_names.__doc__, 'The fixers of a package.')

    def test_a_failing_fix_fails_the_import(self):
        self.importer.fixes['zt_broken'] = ['pkg_resources_provider']
        with self.assertRaises(AttributeError) as cm:
            __import__('zt_broken')
        self.assertEqual(str(cm.exception), "'module' object has no attribute 'DefaultProvider'")
        self.assertNotIn('zt_broken', sys.modules)

    def test_pkg_resources_reads_archive_items_and_extracted_files(self):
        import pkg_resources
        import _zotfixes
        _zotfixes.pkg_resources_provider(pkg_resources)
        import zt_res
        self.assertIsInstance(zt_res.__loader__, self.importer.ZotImporter)
        rs = pkg_resources
        self.assertEqual([rs.resource_string('zt_res', n) for n in
                          ('res/a.txt', 'res/deep/b.txt', 'res/c.txt', 'disk.txt')],
                         ['archived a\n', 'archived b\n', 'extracted c\n', 'on disk\n'])
        self.assertEqual(rs.resource_stream('zt_res', 'res/deep/b.txt').read(), 'archived b\n')
        self.assertEqual(rs.resource_stream('zt_res', 'disk.txt').read(), 'on disk\n')
        self.assertEqual([rs.resource_exists('zt_res', n) for n in
                          ('res/a.txt', 'res/deep', 'disk.txt', 'res/none.txt', 'none')],
                         [True, True, True, False, False])
        self.assertEqual([rs.resource_isdir('zt_res', n) for n in
                          ('res', 'res/deep', 'res/a.txt', 'disk.txt', 'none')],
                         [True, True, False, False, False])
        self.assertEqual(rs.resource_listdir('zt_res', 'res'), ['a.txt', 'c.txt', 'deep'])
        self.assertEqual(rs.resource_listdir('zt_res', ''), ['disk.txt', 'res'])
        with self.assertRaises(IOError):
            rs.resource_string('zt_res', 'res/none.txt')
        name = rs.resource_filename('zt_res', 'res/deep/b.txt')
        self.assertEqual(name, os.path.join(self.work, 'zt_res', 'res', 'deep', 'b.txt'))
        with open(name) as f:
            self.assertEqual(f.read(), 'archived b\n')


if __name__ == '__main__':
    zotkit.main()
