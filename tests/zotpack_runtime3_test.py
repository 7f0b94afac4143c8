# Tests of the module-archive importer and the bootstrap on Python 3, and
# of programs frozen for each 3.x, run by ctest under each installed Python
# 3 interpreter: `python3.X zotpack_runtime3_test.py GROUP` runs a group,
# EveryVersion what every 3.x runs (zotpack.EveryVersion.pyXY).
#
# What the tests compare follows each version's interpreter: ImportTests
# installs the importer in a child process of the same interpreter, as a
# frozen program's bootstrap does (its work directory holding
# build/py3/_zotinit.so), and runs the same program there twice: against
# an archive written with the tool's own writer and against the same
# modules and data files in a plain directory. What a program sees must
# agree (values, packages and relative imports, failing imports, pkgutil,
# importlib.resources, importlib.metadata, damage); what names the archive
# (__file__, __path__, __spec__) is checked exactly. BootTests runs a
# program through the bootstrap as the launcher's second phase does, and
# compares it with the same program under the interpreter: uncaught
# exceptions and exit statuses, the environment, warning options and
# unbuffered streams from the environment; BootOnceTests, what the
# bootstrap does alike on every 3.x (a damaged script, a host process),
# under ZOT_PYTHON3_EXE alone. FrozenProgramTests freezes a
# program with build/zotpack for this interpreter (its standard-library
# modules all come from the package) and runs it with the interpreter's
# installation hidden against the same program under the interpreter; the
# package is this version's: cookie, library, start-up zip, compiled
# modules' header. Damaged archives: zotpack_damage_test.py.
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import zotkit
from zotkit import (AES_MODULE, AFTER, BEFORE, BROKEN, FEATURES, INIT_MODULE, RESOURCES,
                    RUNTIME_DIR, SOURCES, UNBUFFERED, VERSION, VERSIONS, WARNINGS, Fixture,
                    Package, SourceCases, StartPathCases, archive_items, compiled,
                    load_cipher_module, load_start_up_module, package_file, storers, write,
                    write_bytes)
from zotpack.archive import MODULE, PACKAGE, SCRIPT, broken_item, module_archive
from zotpack.runtime import _zotimport
from zotpack.runtime._zotimport import CHECKSUM
from zotpack.storage import Storer

# Distribution metadata, which the tool extracts into the work directory.
METADATA = {
    'zrt_dist-1.2.dist-info/METADATA': 'Metadata-Version: 2.1\nName: zrt-dist\nVersion: 1.2\n',
    'zrt_dist-1.2.dist-info/entry_points.txt':
        '[zrt.plugins]\nleaf = zrt_pkg.leaf:LEAF\nalpha = zrt_alpha\n',
}
# The program run against the archive and against the plain directory:
# `driver.py CONFIG SCENARIO`. It sets up as a frozen program's bootstrap
# does (the importer installed, the work directory on sys.path) when
# CONFIG names an archive item, and prints what the scenario saw as JSON.
DRIVER = r'''
import json
import sys
import warnings

config = json.load(open(sys.argv[1]))
if config['archive']:
    sys.path.insert(0, config['runtime'])
    import _zotimport
    del sys.path[0]
    _zotimport.install(config['work'])
    sys.path.insert(0, config['work'])
sys.path.insert(0, config['where'])
warnings.simplefilter('ignore', DeprecationWarning)  # importlib.resources' older calls
seen = []


def see(label, fn):
    """Records what fn() gives or raises, with the directory the modules
    come from (the archive and work directory, or the plain directory)
    named BASE and compiled files named as their sources (BASE/m.py):
    the program's view, which must not depend on where its modules are."""
    try:
        text = repr(fn())
    except Exception as e:
        text = 'raised %s: %s' % (type(e).__name__, e)
    for base in (config['where'], config['work']):
        text = text.replace(base, 'BASE')
    seen.append([label, text.replace('.pyc', '.py')])


def exact(label, fn):
    try:
        seen.append([label, repr(fn())])
    except Exception as e:
        seen.append([label, 'raised %s: %s' % (type(e).__name__, e)])


def module_spec(name):
    import importlib.util
    s = importlib.util.find_spec(name)
    return None if s is None else (s.name, s.parent, s.has_location,
                                   s.submodule_search_locations is not None)


def imports():
    import importlib
    import os
    import pkgutil
    import zrt_alpha
    import zrt_ns.member
    import zrt_pkg.sub
    from zrt_pkg.inner import deep
    see('values', lambda: (zrt_alpha.VALUE, zrt_pkg.NAME, zrt_pkg.sub.LEAF, deep.DEEP,
                           zrt_pkg.inner.INNER))
    see('packages', lambda: [(m.__name__, m.__package__, hasattr(m, '__path__'))
                             for m in (zrt_alpha, zrt_pkg, zrt_pkg.sub, zrt_pkg.inner, deep)])
    see('namespace', lambda: (zrt_ns.member.MEMBER, getattr(zrt_ns, '__file__', None),
                              type(zrt_ns.__path__).__name__, zrt_ns.__spec__.origin,
                              type(zrt_ns.__loader__).__name__,
                              [m[1] for m in pkgutil.iter_modules(zrt_ns.__path__)]))
    for name in ('zrt_alpha', 'zrt_pkg', 'zrt_pkg.inner.deep', 'zrt_ns', 'zrt_absent',
                 'zrt_pkg.absent'):
        see('module spec ' + name, lambda: module_spec(name))
    see('reload', lambda: importlib.reload(zrt_alpha) is zrt_alpha and zrt_alpha.VALUE)
    see('fails', lambda: __import__('zrt_fails'))
    see('fails, not kept', lambda: ('zrt_fails' in sys.modules, 'zrt_alpha' in sys.modules))
    see('absent', lambda: __import__('zrt_absent'))
    see('absent submodule', lambda: __import__('zrt_pkg.absent'))
    see('package directories', lambda: [
        (os.path.isdir(os.path.dirname(m.__file__)),
         os.path.isdir(os.path.join(os.path.dirname(m.__file__), '..')))
        for m in (zrt_pkg, zrt_pkg.inner, deep)])
    see('a NUL in the name', lambda: __import__('zrt_alpha\x00'))
    see('a slash in the name', lambda: __import__('zrt_ext/_zotinit'))
    see('from absent', lambda: exec('from zrt_pkg import absent'))
    see('get_data', lambda: pkgutil.get_data('zrt_pkg', 'res.txt'))
    see('get_data nested', lambda: pkgutil.get_data('zrt_pkg', 'data/nested.bin'))
    see('get_data absent', lambda: pkgutil.get_data('zrt_pkg', 'absent.txt'))
    see('iter_modules', lambda: [(m[1], m[2]) for m in pkgutil.iter_modules(zrt_pkg.__path__)])
    see('iter_modules prefix', lambda: [m[1] for m in pkgutil.iter_modules(
        zrt_pkg.__path__, 'zrt_pkg.')])
    see('walk_packages', lambda: [m[1] for m in pkgutil.walk_packages([config['where']])
                                  if m[1].startswith('zrt_pkg')])


def resources():
    import importlib.resources as r
    if config['archive'] and sys.version_info[:2] == (3, 9):
        # What the importer does when importlib._common comes from the
        # archive, as in a program (here it comes from the installation).
        import importlib._common
        sys.path.insert(0, config['runtime'])
        import _zotfixes
        del sys.path[0]
        _zotfixes.importlib_files(importlib._common)
    see('read_text', lambda: r.read_text('zrt_pkg', 'res.txt'))
    see('read_binary', lambda: r.read_binary('zrt_pkg', 'res.txt'))
    see('open_binary', lambda: r.open_binary('zrt_pkg', 'res.txt').read())
    see('is_resource', lambda: [r.is_resource('zrt_pkg', n)
                                for n in ('res.txt', 'data', 'absent')])
    see('contents', lambda: sorted(set(r.contents('zrt_pkg')) & set(['res.txt', 'data', 'x'])))
    see('open absent', lambda: r.read_text('zrt_pkg', 'absent.txt'))

    def path():
        # An archive item is copied into a temporary file named after it.
        with r.path('zrt_pkg', 'res.txt') as p:
            return (p.name.endswith('res.txt'), p.read_text())
    see('path', path)
    if sys.version_info >= (3, 9):
        files = r.files('zrt_pkg')
        see('files', lambda: ((files / 'res.txt').read_text(),
                              files.joinpath('data', 'nested.bin').read_bytes(),
                              (files / 'data').is_dir(), (files / 'res.txt').is_file(),
                              (files / 'absent').is_file(), (files / 'absent').is_dir(),
                              sorted(c.name for c in (files / 'data').iterdir())))
        see('files listing', lambda: sorted(set(c.name for c in files.iterdir())
                                            & set(['res.txt', 'data', 'inner', 'x'])))
        see('files of a module', lambda: (r.files('zrt_pkg.leaf') / 'res.txt').read_bytes())

        def as_file():
            with r.as_file(files / 'res.txt') as p:
                return (p.name.endswith('res.txt'), p.read_text())
        see('as_file', as_file)


def pkgres():
    # pkg_resources of the installation's setuptools, with the provider
    # that a rule registers for programs that use it.
    import sysconfig
    sys.path.append(sysconfig.get_paths()['purelib'])
    import pkg_resources as p
    if config['archive']:
        sys.path.insert(0, config['runtime'])
        import _zotfixes
        del sys.path[0]
        _zotfixes.pkg_resources_provider(p)
    see('string', lambda: p.resource_string('zrt_pkg', 'res.txt'))
    see('nested', lambda: p.resource_string('zrt_pkg', 'data/nested.bin'))
    see('stream', lambda: p.resource_stream('zrt_pkg', 'res.txt').read())
    see('exists', lambda: [p.resource_exists('zrt_pkg', n) for n in ('res.txt', 'data', 'no')])
    see('isdir', lambda: [p.resource_isdir('zrt_pkg', n) for n in ('res.txt', 'data', 'no')])
    see('listdir', lambda: p.resource_listdir('zrt_pkg', 'data'))

    def filename():
        with open(p.resource_filename('zrt_pkg', 'data/nested.bin'), 'rb') as f:
            return f.read()
    see('filename', filename)


def fixes():
    # Run-time fixes, named for a module, run right after it; in a
    # program _zotfixes comes from the archive.
    importer = sys.modules['_zotimport']
    sys.path.insert(0, config['runtime'])
    import _zotfixes  # noqa: F401
    del sys.path[0]
    see('every program', lambda: importer.fixes)
    importer.fixes['zrt_refactor'] = ['lib2to3_fixer_names']
    importer.fixes['zrt_alpha'] = ['pkg_resources_provider']
    import zrt_refactor
    see('fixer names', lambda: (zrt_refactor.get_all_fix_names('zrt_fixers'),
                                zrt_refactor.get_all_fix_names('zrt_fixers', False),
                                zrt_refactor.get_all_fix_names.__doc__))
    see('failing fix', lambda: __import__('zrt_alpha'))
    see('failing fix, not kept', lambda: 'zrt_alpha' in sys.modules)


def site():
    # A program starts without site, as python -S -s does; imported, site
    # does as it does there.
    import builtins
    import site
    see('site', lambda: (site.ENABLE_USER_SITE, [hasattr(builtins, n) for n in (
        'quit', 'exit', 'help', 'copyright', 'credits', 'license')]))


def metadata():
    import importlib.metadata as md
    see('version', lambda: md.version('zrt-dist'))
    see('metadata', lambda: md.metadata('zrt-dist')['Name'])

    def plugins():
        eps = md.entry_points()
        group = (eps.select(group='zrt.plugins') if hasattr(eps, 'select')
                 else eps.get('zrt.plugins', ()))
        return sorted((ep.name, getattr(ep.load(), '__name__', ep.load())) for ep in group)
    see('entry points', plugins)
    see('absent', lambda: md.version('zrt-absent'))


def syntax():
    for name in config['broken']:
        def fields():
            try:
                __import__(name)
            except SyntaxError as e:
                return (type(e).__name__, str(e), e.msg, e.lineno, e.offset, e.text,
                        getattr(e, 'end_lineno', None), getattr(e, 'end_offset', None),
                        e.filename.rpartition('/')[2], name in sys.modules)
        see(name, fields)


def damage():
    for name in config['names']:
        def reach():
            try:
                __import__(name)
            except Exception as e:
                return (type(e).__name__, str(e), isinstance(e, ImportError))
        see(name, reach)


def archive():
    # What names the archive: exact paths, the loader, the old calls.
    global see
    see = exact
    import zrt_alpha
    import zrt_pkg
    importer = sys.path_importer_cache[config['where']]
    see('alpha', lambda: (zrt_alpha.__file__, zrt_alpha.FILE, zrt_alpha.__spec__.origin,
                          zrt_alpha.__spec__.has_location, zrt_alpha.__loader__ is importer,
                          zrt_alpha.__cached__))
    see('pkg', lambda: (zrt_pkg.__file__, zrt_pkg.__path__, zrt_pkg.PATH,
                        zrt_pkg.__spec__.submodule_search_locations))
    see('loader', lambda: (type(importer).__name__, importer.get_source('zrt_alpha'),
                           importer.is_package('zrt_pkg'), importer.is_package('zrt_alpha'),
                           importer.get_code('zrt_alpha').co_filename,
                           importer.get_filename('zrt_pkg')))
    see('load_module', lambda: importer.load_module('zrt_alpha').__file__)
    see('load_module absent', lambda: importer.load_module('zrt_absent'))
    see('find_spec absent', lambda: importer.find_spec('zrt_absent'))
    # A forked child reads through a description of its own: the
    # parent's offset does not move.
    import os
    fd = importer.archive.file.fd
    offset = os.lseek(fd, 0, os.SEEK_CUR)
    pid = os.fork()
    if pid == 0:
        importer.archive.decoded.clear()
        del importer.archive.order[:]
        import zrt_pkg.inner.deep
        os._exit(0 if zrt_pkg.inner.deep.DEEP == 43 else 2)
    see('fork', lambda: (os.waitpid(pid, 0)[1], os.lseek(fd, 0, os.SEEK_CUR) == offset,
                         importer.archive.file.fd == fd))
    # A bytes item on sys.path is passed over, as by the interpreter's own
    # finders.
    sys.path.insert(0, config['where'].encode())
    see('bytes item', lambda: __import__('zrt_nowhere'))
    del sys.path[0]
    # A top-level extension module of the work directory, found by the
    # archive's importer once the installation's directory is gone.
    sys.path[:] = [p for p in sys.path if not p.endswith('lib-dynload')]
    ext = config['extension']
    see('extension', lambda: (__import__(ext).__spec__.origin,
                              type(__import__(ext).__loader__).__name__))


globals()[sys.argv[2]]()
print(json.dumps(seen))
'''


class DriverFixture(unittest.TestCase):
    """A temporary directory per test: its work directory holds what the
    launcher extracts into every work directory, the driver program, the
    build cache of the tool's code run here."""

    longMessage = True

    @classmethod
    def setUpClass(cls):
        load_start_up_module()
        load_cipher_module()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='zotpack-runtime3-')
        self.saved_cache_home = os.environ.get('XDG_CACHE_HOME')
        os.environ['XDG_CACHE_HOME'] = os.path.join(self.tmp, 'cache')
        self.work = os.path.join(self.tmp, 'work')
        os.mkdir(self.work)
        shutil.copy(INIT_MODULE, os.path.join(self.work, '_zotinit.so'))
        if os.path.isfile(AES_MODULE):
            shutil.copy(AES_MODULE, os.path.join(self.work, 'AES.so'))
        self.driver = os.path.join(self.tmp, 'driver.py')
        write_bytes(self.driver, DRIVER)

    def tearDown(self):
        os.environ.pop('XDG_CACHE_HOME')
        if self.saved_cache_home is not None:
            os.environ['XDG_CACHE_HOME'] = self.saved_cache_home
        shutil.rmtree(self.tmp)

    def package(self, archive, name='app', after=AFTER):
        """Writes a package file holding `archive`; its sys.path item."""
        return package_file(os.path.join(self.tmp, name), archive, after)

    def plain(self):
        """The archive's modules and data as files in a directory."""
        where = os.path.join(self.tmp, 'plain')
        for kind, name, rel, src in SOURCES:
            write_bytes(os.path.join(where, rel), src)
        for rel, data in RESOURCES.items():
            write_bytes(os.path.join(where, rel), data)
        return where

    def run_driver(self, scenario, where, archive, **config):
        """What the driver's scenario saw, [label, repr] pairs."""
        config.update(archive=archive, where=where, work=self.work, runtime=RUNTIME_DIR)
        path = os.path.join(self.tmp, 'config.json')
        with open(path, 'w') as f:
            json.dump(config, f)
        # -B: the plain directory gets no __pycache__, which listings would show.
        p = subprocess.Popen([sys.executable, '-S', '-s', '-E', '-B', self.driver, path,
                              scenario], cwd=self.tmp, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out, err = p.communicate()
        self.assertEqual((p.returncode, err.decode()), (0, ''), scenario)
        return json.loads(out.decode())

    def both(self, scenario, item, where, **config):
        """(plain, archive) results of a scenario."""
        return (self.run_driver(scenario, where, False, **config),
                self.run_driver(scenario, item, True, **config))


class ImportTests(DriverFixture):
    """A program importing from an archive sees what it sees importing
    the same modules from a directory."""

    def test_imports_match_a_plain_directory(self):
        # An extension module extracted below a directory of the work
        # directory is no top-level module named by its path.
        os.mkdir(os.path.join(self.work, 'zrt_ext'))
        shutil.copy(INIT_MODULE, os.path.join(self.work, 'zrt_ext', '_zotinit.so'))
        for form, storer in storers():
            item = self.package(module_archive(archive_items(), storer), 'app-' + form)
            plain, frozen = self.both('imports', item, self.plain())
            self.assertEqual(frozen, plain, form)
        labels = dict(plain)
        self.assertEqual(labels['values'], repr(('alpha', 'pkg', 42, 43, True)))
        self.assertEqual(labels['fails'], 'raised ValueError: at import')
        self.assertEqual(labels['absent submodule'],
                         "raised ModuleNotFoundError: No module named 'zrt_pkg.absent'")
        self.assertEqual(labels['iter_modules'],
                         repr([('inner', True), ('leaf', False), ('sub', False)]))

    @unittest.skipIf(VERSION < (3, 7), 'importlib.resources came with 3.7')
    def test_resources_match_a_plain_directory(self):
        item = self.package(module_archive(archive_items(), Storer(True)))
        plain, frozen = self.both('resources', item, self.plain())
        self.assertEqual(frozen, plain)
        labels = dict(plain)
        self.assertEqual(labels['read_text'], repr('resource\n'))
        self.assertEqual(labels['is_resource'], repr([True, False, False]))
        if VERSION >= (3, 9):
            self.assertEqual(labels['files'], repr(('resource\n', b'\x00\x01bin', True, True,
                                                    False, False, ['nested.bin'])))
        # A file extracted into the work directory beside the package's
        # archive items is a resource too, read from disk.
        write_bytes(os.path.join(self.work, 'zrt_pkg', 'disk.txt'), 'on disk\n')
        write_bytes(os.path.join(self.plain(), 'zrt_pkg', 'disk.txt'), 'on disk\n')
        self.assertEqual(self.run_driver('resources', item, True)[:4],
                         self.run_driver('resources', self.plain(), False)[:4])

    def test_pkg_resources_with_the_archive_provider(self):
        import sysconfig
        if not os.path.isdir(os.path.join(sysconfig.get_paths()['purelib'], 'pkg_resources')):
            self.skipTest('no pkg_resources in this installation')
        item = self.package(module_archive(archive_items(), Storer(True)))
        plain, frozen = self.both('pkgres', item, self.plain())
        self.assertEqual(frozen, plain)
        self.assertEqual(dict(plain)['isdir'], repr([False, True, False]))
        self.assertEqual(dict(plain)['filename'], repr(b'\x00\x01bin'))

    @unittest.skipIf(VERSION < (3, 8), 'importlib.metadata came with 3.8')
    def test_distribution_metadata_in_the_work_directory(self):
        item = self.package(module_archive(archive_items(), Storer(True)))
        where = self.plain()
        for rel, text in METADATA.items():
            write_bytes(os.path.join(self.work, rel), text)
            write_bytes(os.path.join(where, rel), text)
        plain, frozen = self.both('metadata', item, where)
        self.assertEqual(frozen, plain)
        self.assertEqual(dict(plain)['version'], repr('1.2'))
        self.assertEqual(dict(plain)['entry points'],
                         repr([('alpha', 'zrt_alpha'), ('leaf', 42)]))

    def test_a_module_that_does_not_compile_raises_what_python_raises(self):
        where = os.path.join(self.tmp, 'plain')
        items = []
        for name, source in BROKEN:
            path = os.path.join(where, name + '.py')
            write_bytes(path, source)
            try:
                # As the finder compiles: named by its path, whose text the
                # compiler reads back for errors found after parsing.
                compile(source, path, 'exec')
            except SyntaxError as e:
                items.append(broken_item(name, False, e))
        self.assertEqual(len(items), len(BROKEN))
        item = self.package(module_archive(items, Storer(True)))
        names = [name for name, _ in BROKEN]
        plain, frozen = self.both('syntax', item, where, broken=names)
        self.assertEqual(frozen, plain)
        self.assertEqual([eval(seen)[0] for _, seen in plain],
                         ['SyntaxError', 'SyntaxError', 'IndentationError', 'TabError'])

    def test_what_names_the_archive(self):
        extension = 'math'
        item = self.package(module_archive(archive_items(), Storer(True)))
        import math
        shutil.copy(math.__file__, os.path.join(self.work, os.path.basename(math.__file__)))
        w = self.work
        seen = dict(self.run_driver('archive', item, True, extension=extension))
        expected = {
            'alpha': (w + '/zrt_alpha.pyc',) * 3 + (True, True, w + '/zrt_alpha.pyc'),
            'pkg': (w + '/zrt_pkg/__init__.pyc', ) + ([item + '/zrt_pkg', w + '/zrt_pkg'],) * 3,
            'loader': ('ZotImporter', None, True, False, 'zrt_alpha.py',
                       w + '/zrt_pkg/__init__.pyc'),
            'load_module': w + '/zrt_alpha.pyc',
            'find_spec absent': None,
            'fork': (0, True, True),
            'extension': (w + '/' + os.path.basename(math.__file__), 'ExtensionFileLoader'),
        }
        for label, value in expected.items():
            self.assertEqual(seen[label], repr(value), label)
        self.assertEqual(seen['bytes item'],
                         "raised ModuleNotFoundError: No module named 'zrt_nowhere'")
        self.assertEqual(seen['load_module absent'],
                         'raised ImportError: no module named zrt_absent in ' + item)

    def test_run_time_fixes(self):
        refactor = ('def get_all_fix_names(fixer_pkg, remove_prefix=True):\n'
                    '    """The fixers of a package."""\n'
                    '    import os\n'
                    '    return os.listdir(os.path.dirname(__import__(fixer_pkg).__file__))\n')
        items = archive_items() + [
            (PACKAGE, 'zrt_fixers', compiled('', 'zrt_fixers/__init__.py')),
            (MODULE, 'zrt_fixers.fix_one', compiled('', 'zrt_fixers/fix_one.py')),
            (MODULE, 'zrt_fixers.fix_two', compiled('', 'zrt_fixers/fix_two.py')),
            (MODULE, 'zrt_fixers.helper', compiled('', 'zrt_fixers/helper.py')),
            (PACKAGE, 'zrt_fixers.fix_pkg', compiled('', 'zrt_fixers/fix_pkg/__init__.py')),
            (MODULE, 'zrt_refactor', compiled(refactor, 'zrt_refactor.py'))]
        item = self.package(module_archive(items, Storer(True)))
        seen = dict(self.run_driver('fixes', item, True))
        # A fix runs while its module is still being imported.
        failure = "module 'zrt_alpha' has no attribute 'DefaultProvider'"
        if VERSION >= (3, 8):
            failure = 'partially initialized %s (most likely due to a circular import)' % (
                failure if VERSION < (3, 13) else failure.replace(
                    "'zrt_alpha'", "'zrt_alpha' from 'BASE/zrt_alpha.py'"))
        self.assertEqual(seen, {
            'every program': repr(dict(
                ([('importlib._common', ['importlib_files'])] if VERSION == (3, 9) else [])
                + [('pkgutil', ['pkgutil_work_directories']),
                   ('linecache', ['linecache_sources'])])),
            'fixer names': repr((['one', 'two'], ['fix_one', 'fix_two'],
                                 'The fixers of a package.')),
            'failing fix': 'raised AttributeError: ' + failure,
            'failing fix, not kept': 'False'})

    def test_import_site(self):
        import site
        with open(site.__file__) as f:
            items = [(MODULE, 'site', compiled(f.read(), 'site.py'))]
        item = self.package(module_archive(items, Storer(True)))
        plain, frozen = self.both('site', item, os.path.join(self.tmp, 'plain'))
        self.assertEqual(frozen, plain)
        self.assertEqual(plain[0], ['site', repr((None, [False] * 6))])

    def test_damage_reaches_the_program_as_damage(self):
        good = module_archive(archive_items(), Storer(True), group_size=1)
        item = self.package(good)
        archive = _zotimport.ModuleArchive(item.rpartition('?')[0], len(BEFORE))
        os.close(archive.file.fd)
        for name, target in (('zrt_pkg.leaf', 'zrt_pkg.sub'), ('zrt_alpha', 'zrt_alpha')):
            pos, stored = archive.groups[archive.modules[name][_zotimport.IN_GROUP]][:2]
            at = pos + (CHECKSUM + stored) // 2
            bad = good[:at] + bytes([good[at] ^ 1]) + good[at + 1:]
            item = self.package(bad)
            seen = self.run_driver('damage', item, True, names=[target])
            self.assertEqual(seen, [[target, repr((
                'DamagedPackage', 'Damaged package %s/app: module archive item %s fails its '
                'checksum' % (self.tmp, name), False))]])


# What the launcher's second phase does, in a child of the interpreter
# started as `python -S -s -c LAUNCH WORK ITEM ARGS...`: the environment
# it sets (PYTHONPATH the work directory; names in ZRT_SET are set here,
# as the interpreter's start-up did not read them), the argument list,
# the importer and the bootstrap run as compiled modules, the module
# archive appended to sys.path, the script entry's stub run.
LAUNCH = r"""
import posix, sys, types
work, item = sys.argv[1:3]
sys.argv[:] = ['features'] + sys.argv[3:]
for name in [n for n in posix.environ.get(b'ZRT_SET', b'').decode().split(',') if n]:
    if b'ZRT_' + name.encode() in posix.environ:
        posix.environ[name.encode()] = posix.environ.pop(b'ZRT_' + name.encode())
posix.environ.pop(b'ZRT_SET', None)
posix.environ[b'PYTHONPATH'] = work.encode()
posix.putenv('PYTHONPATH', work)
sys.path[:] = [work] + [p for p in sys.path if p]
for name in ('_zotimport', '_zotboot'):
    with open('%s/%s.py' % (posix.environ[b'ZRT_RUNTIME'].decode(), name)) as f:
        code = compile(f.read(), name + '.py', 'exec')
    module = sys.modules[name] = types.ModuleType(name)
    exec(code, module.__dict__)
posix.environ.pop(b'ZRT_RUNTIME')
sys.path.append(item)
posix.unsetenv('_ZOTPASS2')
del posix, types, work, item, name, f, code, module
__import__('_zotboot').run('features', {})
"""


class BootFixture(DriverFixture):
    """A program run by the bootstrap, as the launcher runs a package's
    script, compared with the same program under the interpreter."""

    def setUp(self):
        DriverFixture.setUp(self)
        self.src = os.path.join(self.tmp, 'src')
        self.script = os.path.join(self.src, 'features.py')
        write_bytes(self.script, FEATURES)
        # Compiled under the name the interpreter gives a script named on
        # its command line: absolute from 3.9 on.
        name = self.script if VERSION >= (3, 9) else 'features.py'
        items = [(SCRIPT, 'features', compiled(FEATURES, name))]
        self.item = self.package(module_archive(items, Storer(True)))

    def environment(self, **env):
        """The test's environment with `env` set (None: removed), without
        PYTHON variables of the caller."""
        return zotkit.environment(zotkit.scrubbed(env))

    def both(self, args, late=(), merged=True, options=(), **env):
        """(plain, frozen) results of the features program: (status,
        output and errors), or (status, output, errors) unless `merged`.
        The variables named in `late` are, for the frozen program, set
        after the interpreter's start-up; `options` are the interpreter's
        (a package's 'W' options)."""
        results = []
        plain_env = self.environment(**env)
        frozen_env = self.environment(**env)
        for name in late:
            if name in frozen_env:
                frozen_env['ZRT_' + name] = frozen_env.pop(name)
        frozen_env['ZRT_SET'] = ','.join(late)
        frozen_env['ZRT_RUNTIME'] = RUNTIME_DIR
        # What the first phase hands the second.
        frozen_env['_ZOTPASS2'] = self.work
        frozen_env['LD_LIBRARY_PATH'] = ':'.join(
            [self.work] + [v for v in [env.get('LD_LIBRARY_PATH')] if v])
        python = [sys.executable, '-S', '-s'] + list(options)
        for argv, e in ((python + ['features.py'], plain_env),
                        (python + ['-c', LAUNCH, self.work, self.item], frozen_env)):
            p = subprocess.Popen(argv + list(args), cwd=self.src, env=e,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT if merged else subprocess.PIPE)
            out, err = p.communicate()
            results.append((p.returncode, out.decode()) if merged
                           else (p.returncode, out.decode(), err.decode()))
        return results


class BootTests(StartPathCases, BootFixture):
    """What follows each version's interpreter: the printing of uncaught
    exceptions and the status, the environment, warning options and
    unbuffered streams, where the script lives."""

    def test_uncaught_exceptions_printed_and_ended_as_by_python(self):
        # From 3.8 on, python ends by SIGINT on an uncaught
        # KeyboardInterrupt, once its exit functions have run; before, the
        # streams are flushed at the end, the standard output first.
        sigint, interrupted = ((-2, 'exit function ran\n') if VERSION >= (3, 8)
                               else (1, 'KeyboardInterrupt\n'))
        for args, status, last in (
                (['fail'], 1, 'Boom: from inner\n'),
                (['fail', '1'], 1, 'Boom: from inner\n'),
                (['fail', '0'], 1, 'Boom: from inner\n'),
                (['chained'], 1, 'RuntimeError: while handling\n'),
                (['context'], 1, "NameError: name 'undefined_name' is not defined\n"),
                (['failhook', 'before'], 1, '\nValueError: original\n'),
                (['ownhook'], 1, 'hook ValueError handled by the hook <module> False\n'),
                (['interrupt'], sigint, interrupted),
                (['leave'], 1, 'leaving with a message\n'),
                (['status'], 3, '')):
            plain, frozen = self.both(args)
            self.assertEqual(plain[0], status, (args, plain))
            self.assertTrue(plain[1].endswith(last), (args, plain))
            self.assertEqual(frozen, plain, args)

    def test_script_lives_in_the_work_directory(self):
        status, out = self.both(['script'])[1]
        self.assertEqual((status, out), (0, "True features.py True None\n[]\n%r\n" % [self.work]))

    def test_warning_options_from_the_environment(self):
        # Read by the interpreter's start-up from 3.8 on, else by the
        # bootstrap.
        late = ('PYTHONWARNINGS',) if VERSION < (3, 8) else ()
        for value, options in [(value, ()) for value in WARNINGS] + [
                ('error', ('-W', 'ignore::UserWarning')),
                ('ignore', ('-W', 'error::RuntimeWarning', '-W', 'default'))]:
            plain, frozen = self.both(['warn'], late, merged=False, options=options,
                                      PYTHONWARNINGS=value)
            self.assertEqual(plain[0], 0, plain)
            # Warnings name the script by its file name, which differs.
            self.assertEqual(frozen[:2], plain[:2], (value, options))

    def test_unbuffered_prompt_through_a_pipe(self):
        # Read by the interpreter's start-up from 3.7 on, else by the
        # bootstrap.
        late = ('PYTHONUNBUFFERED',) if VERSION < (3, 7) else ()
        for value in UNBUFFERED:
            plain, frozen = self.both(['prompt'], late, PYTHONUNBUFFERED=value)
            self.assertEqual(plain[0], 0, plain)
            self.assertEqual(frozen, plain, value)


class BootOnceTests(BootFixture):
    """What the bootstrap does alike under every 3.x."""

    def test_damaged_script_reported_in_one_line_with_status_255(self):
        with open(self.item.rpartition('?')[0], 'rb') as f:
            good = f.read()[len(BEFORE):-len(AFTER)]
        archive = _zotimport.ModuleArchive(self.item.rpartition('?')[0], len(BEFORE))
        os.close(archive.file.fd)
        pos, stored = archive.groups[0][:2]
        at = pos + (CHECKSUM + stored) // 2
        self.package(good[:at] + bytes(bytearray([good[at] ^ 1])) + good[at + 1:])
        frozen = self.both(['script'])[1]
        self.assertEqual(frozen, (255, 'Damaged package %s/app: module archive item features '
                                       'fails its checksum\n' % self.tmp))

    def test_in_a_host_process_the_environment_is_the_host_s(self):
        # No _ZOTPASS2: the work directory is sys.path[0], sys.frozen the
        # host's, and the environment is left as the host has it.
        e = self.environment(ZRT_RUNTIME=RUNTIME_DIR, LD_LIBRARY_PATH='/host/lib')
        launch = "import sys\nsys.frozen = 'dll'\n" + LAUNCH
        got = []
        for args in (['script'], ['env']):
            p = subprocess.Popen([sys.executable, '-S', '-s', '-c', launch, self.work, self.item]
                                 + args, cwd=self.src, env=e, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            got.append((p.communicate()[0].decode(), p.returncode))
        self.assertEqual(got, [
            ("dll features.py True None\n[]\n%r\n" % [self.work], 0),
            ("PYTHONPATH %r\nLD_LIBRARY_PATH '/host/lib'\n_ZOTPASS2 None\n"
             "child %s /host/lib unset\n" % (self.work, self.work), 0)])


# A program using the standard library, with a package of its own holding
# data: FrozenProgramTests.
APP = r"""
# -*- coding: utf-8 -*-
import argparse
import collections
import decimal
import json
import logging
import os
import pkgutil
import sys
import textwrap

from app_pkg import helper


def run(names):
    # Package data, through pkgutil and importlib.resources; the
    # package's modules listed by its file's directory, as plugins are.
    print(pkgutil.get_data('app_pkg', 'data.txt').decode().strip())
    print(sorted(m[1] for m in pkgutil.iter_modules([os.path.dirname(helper.__file__)])))
    if sys.version_info >= (3, 9):
        import importlib.resources
        print(importlib.resources.files('app_pkg').joinpath('data.txt').read_text().strip())
    elif sys.version_info >= (3, 7):
        import importlib.resources
        print(importlib.resources.read_text('app_pkg', 'data.txt').strip())
    # The standard library's modules at work.
    total = decimal.Decimal('1.10') + decimal.Decimal('2.205')
    print(json.dumps({'sum': str(total), 'double': helper.double(21)}, sort_keys=True))
    print(collections.Counter('abracadabra').most_common(2))
    print(textwrap.fill('word ' * 12, 30))
    sys.stdout.flush()
    logging.basicConfig(format='%(levelname)s %(name)s %(message)s')
    logging.getLogger('app').warning('careful %d', 3)
    # What was imported, and what loaded it.
    print(sorted(name for name in ('json', 'decimal', 'argparse', 'app_pkg.helper', 'email')
                 if name in sys.modules))
    print('loaders %r' % [type(sys.modules[name].__loader__).__name__
                          for name in ('json', 'json.decoder', 'argparse', 'app_pkg.helper',
                                       '_json')])
    # The arguments and a word in UTF-8; the status.
    sys.stdout.write('Hello, world! %r %s\n' % (names, 'café'))
    sys.exit(len(names))


def main():
    parser = argparse.ArgumentParser(prog='app')
    parser.add_argument('what', choices=['run', 'fail', 'missing', 'raises'])
    parser.add_argument('names', nargs='*')
    args = parser.parse_args()
    if args.what == 'run':
        run(args.names)
    elif args.what == 'missing':
        import app_pkg.missing  # noqa: F401
    elif args.what == 'raises':
        import app_pkg.raises  # noqa: F401
    else:
        try:
            helper.double(None)
        except TypeError as e:
            raise RuntimeError('doubling failed') from e


main()
"""
HELPER = 'def double(n):\n    return n * 2\n'


class FrozenProgramTests(Fixture):
    """A program frozen by build/zotpack for this interpreter: the package
    is this version's (its cookie value, its library, its start-up zip,
    its compiled modules with this interpreter's header), and the program,
    whose modules, the standard library's included, all come from the
    package, runs with the installation hidden as it runs under the
    interpreter (-S -s: a frozen program starts without site)."""

    python = sys.executable

    @classmethod
    def prepare(cls):
        cls.src = os.path.join(cls.tmp, 'src')
        write(os.path.join(cls.src, 'app.py'), APP)
        write(os.path.join(cls.src, 'app_pkg', '__init__.py'), '')
        write(os.path.join(cls.src, 'app_pkg', 'helper.py'), HELPER)
        write(os.path.join(cls.src, 'app_pkg', 'data.txt'), 'packaged data\n')
        write(os.path.join(cls.src, 'app_pkg', 'missing.py'), 'import zrt_not_anywhere\n')
        write(os.path.join(cls.src, 'app_pkg', 'raises.py'),
              'import app_pkg.helper\napp_pkg.helper.double(None)\n')
        cls.exe = os.path.join(cls.tmp, 'dist', 'app')
        built = cls.zotpack('-q', '-o', cls.exe, 'app.py', cwd=cls.src)
        assert built == (0, '', 'zotpack: warning: module not found: zrt_not_anywhere '
                                '(imported by app_pkg.missing)\n'), built

    def test_package_is_this_versions(self):
        package = Package(self.exe)
        pyvers, header, library = VERSIONS[VERSION]
        self.assertEqual(package.pyvers, pyvers)
        self.assertEqual([(e.type, e.name) for e in package.entries if e.type != 'b'],
                         [('x', 'app_pkg/data.txt'), ('x', 'lib/python%d%d.zip' % VERSION),
                          ('m', '_zotimport'), ('m', '_zotboot'), ('z', 'modules'),
                          ('s', 'app')])
        self.assertEqual([n for n in package.names('b') if n.startswith('libpython')], [library])
        for mod in ('_zotimport', '_zotboot'):
            self.assertEqual(package.content(mod)[:header],
                             importlib.util.MAGIC_NUMBER + b'\0' * (header - 4), mod)

    def test_recursion_as_deep_as_under_python(self):
        # The frames beneath the main script (the launcher's stub, the
        # bootstrap's) do not count against the recursion limit.
        src = os.path.join(self.tmp, 'deep')
        write(os.path.join(src, 'deep.py'), zotkit.RECURSION)
        exe = os.path.join(src, 'dist', 'deep')
        self.freeze('-q', '-o', exe, 'deep.py', cwd=src)
        plain = zotkit.run([sys.executable, '-S', '-s', 'deep.py'], src, zotkit.scrubbed())
        self.assertEqual(plain, (0, '999 1000\n59 60\n', ''))
        self.assertEqual(self.run_frozen(exe, cwd=src, env=zotkit.scrubbed()), plain)

    def test_program_behaves_as_under_python(self):
        env = zotkit.scrubbed()
        # The modules the program names come from the archive and the work
        # directory: the loaders differ.
        plain_loaders = 'loaders %r\n' % (['SourceFileLoader'] * 4 + ['ExtensionFileLoader'])
        frozen_loaders = 'loaders %r\n' % (['ZotImporter'] * 4 + ['ExtensionFileLoader'])
        for args, status, last in (
                (['run', 'Alice', 'caf\xe9'], 2, "Hello, world! ['Alice', 'caf\xe9'] caf\xe9\n"),
                (['fail'], 1, 'RuntimeError: doubling failed\n'),
                (['missing'], 1, "ModuleNotFoundError: No module named 'zrt_not_anywhere'\n"),
                (['raises'], 1, "TypeError: unsupported operand type(s) for *: 'NoneType' "
                 "and 'int'\n")):
            plain = zotkit.run([sys.executable, '-S', '-s', 'app.py'] + args, self.src, env,
                               merged=True)
            self.assertEqual(plain[0], status, (args, plain))
            self.assertTrue(plain[1].endswith(last), (args, plain))
            if args[0] == 'run':
                self.assertIn(plain_loaders, plain[1])
            frozen = self.run_frozen(self.exe, args, self.src, env, merged=True)
            # The frozen script is named by its file name, a module by its
            # path in the work directory, without source lines (the package
            # ships none); python names a script as it was given (from 3.9
            # on, its absolute path), a module by its path.
            plain = (plain[0], re.sub(r'(File "%s/app_pkg/.*\n)(    .*\n)+' % self.src, r'\1',
                                      plain[1].replace('File "%s/app.py"' % self.src,
                                                       'File "app.py"')
                                      .replace(plain_loaders, frozen_loaders)))
            frozen = (frozen[0], re.sub(r'File "/[^"]*/_ZOT\w+/app_pkg/',
                                        'File "%s/app_pkg/' % self.src, frozen[1]))
            self.assertEqual(frozen, plain, args)


# A program using multiprocessing with a start method that re-runs
# sys.executable (spawn, forkserver): a process, a pool, a process pool
# executor and a lock (a semaphore, which the resource tracker watches).
# Each child reports the name its main module runs under and what the
# script defined there.
MULTIPROCESSING = r"""
import sys
import multiprocessing
from concurrent.futures import ProcessPoolExecutor


def square(n):
    return n * n


def report(q, tag):
    q.put((tag, __name__, sorted(k for k in ('square', 'report') if k in globals()),
           sys.argv[1:]))


def main(method):
    ctx = multiprocessing.get_context(method)
    q = ctx.Queue()
    p = ctx.Process(target=report, args=(q, method))
    p.start()
    print(q.get())
    p.join()
    print('exit', p.exitcode)
    with ctx.Pool(2) as pool:
        print(pool.map(square, range(6)))
    if sys.version_info >= (3, 7):  # mp_context
        with ProcessPoolExecutor(2, mp_context=ctx) as executor:
            print(list(executor.map(square, range(4))))
    with ctx.Lock():
        print('locked')


if __name__ == '__main__':
    print('args', sys.argv[1:])
    if sys.argv[1] in ('spawn', 'forkserver'):
        main(sys.argv[1])
"""


class MultiprocessingTests(Fixture):
    """multiprocessing's start methods that re-run the program (spawn,
    forkserver, with the resource tracker) work without freeze_support(),
    as under the interpreter, while a -c or -m given to the program, even
    one that looks like multiprocessing's, stays its own argument. Each run
    is bounded: a program that took multiprocessing's re-runs for its own
    start would start processes without end."""

    python = sys.executable

    @classmethod
    def prepare(cls):
        cls.src = os.path.join(cls.tmp, 'src')
        write(os.path.join(cls.src, 'mp.py'), MULTIPROCESSING)
        cls.exe = os.path.join(cls.tmp, 'dist', 'mp')
        cls.freeze('-q', '-o', cls.exe, 'mp.py', cwd=cls.src)

    def test_start_methods_as_under_python(self):
        tracker = ('multiprocessing.resource_tracker' if VERSION >= (3, 8)
                   else 'multiprocessing.semaphore_tracker')
        env = zotkit.scrubbed()
        for args in (['spawn'], ['forkserver'],
                     ['-c', 'print(1)'], ['-S', '-s', '-m', 'multiprocessing.spawn'],
                     ['--multiprocessing-fork', 'pipe_handle=0', 'other=1'],
                     ['-c', 'from %s import main;main(0); print(1)' % tracker],
                     ['-c', 'from %s import main;main(x)' % tracker],
                     ['-c', 'from multiprocessing.forkserver import main; main(0, 0, [], '
                      '**{"sys_path": "/"})'],
                     ['-c', 'from multiprocessing.spawn import spawn_main; '
                      'spawn_main(pipe_handle=0)', '--multiprocessing-fork', 'more']):
            plain = zotkit.run_bounded(self, [sys.executable, '-S', '-s', 'mp.py'] + args, 300,
                                       self.src, env)
            self.assertEqual(plain[0], 0, (args, plain))
            frozen = zotkit.run_bounded(self, zotkit.hidden(self.empty, self.hidden_prefix())
                                        + [self.exe] + args, 300, self.src, env)
            self.assertEqual(frozen, plain, args)


class SourceTests(SourceCases, Fixture):
    python = sys.executable


def python3_versions():
    """The (major, minor) of every installed 3.x, in order."""
    return sorted(tuple(int(n) for n in re.search(r'python(\d+)\.(\d+)$', exe).groups())
                  for exe in zotkit.PYTHON3_EXES)


def EveryVersion():
    """What every 3.x runs (the test zotpack.EveryVersion.pyXY): what
    follows each version's interpreter. The importer's version-sensitive
    parts (importlib's finder and loader calls, importlib.resources,
    importlib.metadata) run under the oldest 3.x, 3.9 (whose
    importlib.resources the run-time fixes mend), the 3.x of the 3.x
    groups and the newest; what the bootstrap does alike under every 3.x
    under the 3.x of the 3.x groups."""
    installed = python3_versions()
    groups = [BootTests, FrozenProgramTests, MultiprocessingTests]
    main = zotkit.PYTHON3 and re.search(r'python(\d+)\.(\d+)$', zotkit.PYTHON3)
    main = main and tuple(int(n) for n in main.groups())
    if VERSION in (installed[0], (3, 9), main, installed[-1]):
        groups.extend([ImportTests, SourceTests])
    if VERSION == main:
        groups.append(BootOnceTests)
    return unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(g)
                              for g in groups)


if __name__ == '__main__':
    zotkit.main()
