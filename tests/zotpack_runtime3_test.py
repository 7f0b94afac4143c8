# Tests of the module-archive importer and the bootstrap on Python 3, run
# by ctest under Python 3 interpreters (see ZOTPACK_TESTS3):
# `python3.X zotpack_runtime3_test.py GROUP` runs a group.
#
# Archives are written with the tool's own writer, their modules compiled
# by the interpreter running the tests, into a file at an offset as inside
# a package. ImportTests installs the importer in a child process of the
# same interpreter, as a frozen program's bootstrap does (its work
# directory holding build/py3/_zotinit.so), and runs the same program
# there twice: against the archive and against the same modules and data
# files in a plain directory. What a program sees must agree (values,
# packages and relative imports, failing imports, pkgutil,
# importlib.resources, importlib.metadata); what names the archive
# (__file__, __path__, module specs) is checked exactly. BootTests runs a program
# through the bootstrap as the launcher's second phase does, and compares
# it with the same program under the interpreter: uncaught exceptions and
# exit statuses, the environment, warning options and unbuffered streams
# from the environment. ArchiveProgramTests does the same for a program
# whose modules, the standard library's too, all come from the archive and
# the work directory. DamageTests reads damaged
# archives in this process: every truncation and every byte changed, and
# archives with valid checksums around bad contents, each with its exact
# message.
import json
import marshal
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
import zlib

TOOL_DIR = os.environ['ZOT_TOOL_DIR']
RUNTIME_DIR = os.path.join(TOOL_DIR, 'zotpack', 'runtime')
INIT_MODULE3 = os.environ['ZOT_INIT_MODULE3']
AES_MODULE3 = os.environ.get('ZOT_AES_MODULE3', '')

sys.path.insert(0, TOOL_DIR)
from zotpack.archive import (DATA, MODULE, NAMESPACE, PACKAGE, SCRIPT,  # noqa: E402
                             broken_item, module_archive)
from zotpack.runtime import _zotimport  # noqa: E402
from zotpack.runtime._zotimport import CHECKSUM, HEADER, MAGIC, DamagedPackage  # noqa: E402
from zotpack.storage import Storer  # noqa: E402

VERSION = sys.version_info[:2]

# The modules; names start with zrt_ so that they meet nothing of the
# interpreter's.
SOURCES = (
    (MODULE, 'zrt_alpha', 'zrt_alpha.py', 'VALUE = "alpha"\nFILE = __file__\n'),
    (PACKAGE, 'zrt_pkg', 'zrt_pkg/__init__.py', 'NAME = "pkg"\nPATH = list(__path__)\n'),
    (MODULE, 'zrt_pkg.sub', 'zrt_pkg/sub.py', 'from . import leaf\nLEAF = leaf.LEAF\n'),
    (MODULE, 'zrt_pkg.leaf', 'zrt_pkg/leaf.py', 'LEAF = 42\n'),
    (PACKAGE, 'zrt_pkg.inner', 'zrt_pkg/inner/__init__.py', 'INNER = True\n'),
    (MODULE, 'zrt_pkg.inner.deep', 'zrt_pkg/inner/deep.py',
     'from .. import leaf\nfrom ..leaf import LEAF\nDEEP = LEAF + 1\n'),
    (MODULE, 'zrt_fails', 'zrt_fails.py', 'import zrt_alpha\nraise ValueError("at import")\n'),
    (MODULE, 'zrt_ns.member', 'zrt_ns/member.py', 'MEMBER = 7\n'),
)
# Namespace packages: directories without __init__.py.
NAMESPACES = ('zrt_ns',)
RESOURCES = {'zrt_pkg/res.txt': b'resource\n', 'zrt_pkg/data/nested.bin': b'\x00\x01bin',
             'top.txt': b'top\n'}
# Distribution metadata, which the tool extracts into the work directory.
METADATA = {
    'zrt_dist-1.2.dist-info/METADATA': 'Metadata-Version: 2.1\nName: zrt-dist\nVersion: 1.2\n',
    'zrt_dist-1.2.dist-info/entry_points.txt':
        '[zrt.plugins]\nleaf = zrt_pkg.leaf:LEAF\nalpha = zrt_alpha\n',
}
# Modules that do not compile: (name, source).
BROKEN = (('zrt_bad_future', 'from __future__ import rested_snopes\n'),
          ('zrt_bad_assign', 'x = 1\n[x for x in x] = x\n'),
          ('zrt_bad_indent', 'if 1:\n  a = 1\n b = 2\n'),
          ('zrt_bad_tab', 'if 1:\n\tif 1:\n        a = 1\n\tb = 2\n'))
# Bytes around the archive, as the launcher and other entries are in a
# package.
BEFORE, AFTER = b'L' * 1000, b'T' * 100


def write(path, data):
    d = os.path.dirname(path)
    if not os.path.isdir(d):
        os.makedirs(d)
    with open(path, 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def compiled(source, filename):
    return marshal.dumps(compile(source, filename, 'exec'))


def archive_items():
    items = [(kind, name, compiled(src, rel)) for kind, name, rel, src in SOURCES]
    items += [(DATA, rel, data) for rel, data in sorted(RESOURCES.items())]
    items += [(NAMESPACE, name, b'') for name in NAMESPACES]
    items.append((SCRIPT, 'main', compiled('X = 1\n', 'main.py')))
    return items


def storers():
    """(storage form name, Storer): plain, zlib and, when this build has
    the Python 3 cipher module, encrypted."""
    found = [('plain', Storer(False)), ('zlib', Storer(True))]
    if os.path.isfile(AES_MODULE3):
        found.append(('aes', Storer(True, AES_MODULE3)))
    return found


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


def load_start_up_module():
    """The Python 3 _zotinit of this build in this process, as a program's
    importer loads it from its work directory; AES too when built."""
    if os.path.isfile(AES_MODULE3) and 'AES' not in sys.modules:
        _zotimport.load_dynamic('AES', AES_MODULE3)  # imported by name, as in a program
    return sys.modules.get('_zotinit') or _zotimport.load_dynamic('_zotinit', INIT_MODULE3)


class Fixture(unittest.TestCase):
    longMessage = True

    @classmethod
    def setUpClass(cls):
        load_start_up_module()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='zotpack-runtime3-')
        self.work = os.path.join(self.tmp, 'work')
        os.mkdir(self.work)
        # What the launcher extracts into every work directory.
        shutil.copy(INIT_MODULE3, os.path.join(self.work, '_zotinit.so'))
        if os.path.isfile(AES_MODULE3):
            shutil.copy(AES_MODULE3, os.path.join(self.work, 'AES.so'))
        self.driver = os.path.join(self.tmp, 'driver.py')
        write(self.driver, DRIVER)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def package(self, archive, name='app', after=AFTER):
        """Writes a package file holding `archive`; its sys.path item."""
        path = os.path.join(self.tmp, name)
        with open(path, 'wb') as f:
            f.write(BEFORE + archive + after)
        return '%s?%d' % (path, len(BEFORE))

    def plain(self):
        """The archive's modules and data as files in a directory."""
        where = os.path.join(self.tmp, 'plain')
        for kind, name, rel, src in SOURCES:
            write(os.path.join(where, rel), src)
        for rel, data in RESOURCES.items():
            write(os.path.join(where, rel), data)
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


class ImportTests(Fixture):
    """A program importing from an archive sees what it sees importing
    the same modules from a directory."""

    def test_imports_match_a_plain_directory(self):
        # An extension module extracted below a directory of the work
        # directory is no top-level module named by its path.
        os.mkdir(os.path.join(self.work, 'zrt_ext'))
        shutil.copy(INIT_MODULE3, os.path.join(self.work, 'zrt_ext', '_zotinit.so'))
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
        write(os.path.join(self.work, 'zrt_pkg', 'disk.txt'), 'on disk\n')
        write(os.path.join(self.plain(), 'zrt_pkg', 'disk.txt'), 'on disk\n')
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
            write(os.path.join(self.work, rel), text)
            write(os.path.join(where, rel), text)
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
            write(path, source)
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
            'every program': repr({'importlib._common': ['importlib_files']}
                                  if VERSION == (3, 9) else {}),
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


# The program of BootTests: `features.py CASE`.
FEATURES = r"""
import os
import sys


def fail():
    class Boom(Exception):
        pass

    def inner():
        raise Boom('from inner')

    if len(sys.argv) > 2:
        sys.tracebacklimit = int(sys.argv[2])
    print('before', end=' ')
    inner()


def chained():
    try:
        {}['missing']
    except KeyError as e:
        try:
            int('x')
        except ValueError:
            raise RuntimeError('while handling') from e


def context():
    try:
        1 / 0
    except ZeroDivisionError:
        undefined_name


def failhook():
    def hook(*exc_info):
        raise RuntimeError('the hook broke')

    sys.excepthook = hook
    print('before', end=' ')
    raise ValueError('original')


def ownhook():
    def hook(kind, value, tb):
        print('hook', kind.__name__, value, tb.tb_frame.f_code.co_name, tb.tb_next is None)

    sys.excepthook = hook
    raise ValueError('handled by the hook')


def interrupt():
    import atexit
    atexit.register(lambda: print('exit function ran'))
    print('interrupted', end=' ')
    raise KeyboardInterrupt


def leave():
    raise SystemExit('leaving with a message')


def status():
    sys.exit(3)


def env():
    import subprocess
    for name in ('PYTHONPATH', 'LD_LIBRARY_PATH', '_ZOTPASS2'):
        print(name, repr(os.environ.get(name)))
    sys.stdout.flush()
    subprocess.call(['sh', '-c', 'echo "child ${PYTHONPATH-unset} ${LD_LIBRARY_PATH-unset} '
                     '${_ZOTPASS2-unset}"'])


def paths():
    print(sys.frozen, os.path.basename(__file__), sys._getframe().f_code.co_filename == __file__,
          __cached__)
    print([p for p in sys.path if not p.startswith('/')])
    print(sorted(set([sys.prefix, sys.exec_prefix, sys.base_prefix, sys.base_exec_prefix,
                      sys._zot_workdir, os.path.dirname(__file__)])))


def warn():
    import warnings
    print(sys.warnoptions)
    for category in (UserWarning, DeprecationWarning, RuntimeWarning):
        try:
            warnings.warn('careful', category)
            print(category.__name__, 'passed')
        except Warning:
            print(category.__name__, 'raised')


def prompt():
    sys.stdout.write('a? ')
    try:
        input('b? ')
    except EOFError:
        sys.stderr.write('eof\n')


globals()[sys.argv[1]]()
"""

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


class BootTests(Fixture):
    """A program run by the bootstrap, as the launcher runs a package's
    script, compared with the same program under the interpreter."""

    def setUp(self):
        Fixture.setUp(self)
        self.src = os.path.join(self.tmp, 'src')
        self.script = os.path.join(self.src, 'features.py')
        write(self.script, FEATURES)
        # Compiled under the name the interpreter gives a script named on
        # its command line: absolute from 3.9 on.
        name = self.script if VERSION >= (3, 9) else 'features.py'
        items = [(SCRIPT, 'features', compiled(FEATURES, name))]
        self.item = self.package(module_archive(items, Storer(True)))

    def environment(self, **env):
        """The test's environment with `env` set (None: removed), without
        PYTHON variables of the caller."""
        e = dict((k, v) for k, v in os.environ.items()
                 if not k.startswith('PYTHON') and k != 'LD_LIBRARY_PATH')
        for name, value in env.items():
            if value is None:
                e.pop(name, None)
            else:
                e[name] = value
        return e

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
                (['failhook'], 1, '\nValueError: original\n'),
                (['ownhook'], 1, 'hook ValueError handled by the hook <module> False\n'),
                (['interrupt'], sigint, interrupted),
                (['leave'], 1, 'leaving with a message\n'),
                (['status'], 3, '')):
            plain, frozen = self.both(args)
            self.assertEqual(plain[0], status, (args, plain))
            self.assertTrue(plain[1].endswith(last), (args, plain))
            self.assertEqual(frozen, plain, args)

    def test_damaged_script_reported_in_one_line_with_status_255(self):
        with open(self.item.rpartition('?')[0], 'rb') as f:
            good = f.read()[len(BEFORE):-len(AFTER)]
        archive = _zotimport.ModuleArchive(self.item.rpartition('?')[0], len(BEFORE))
        os.close(archive.file.fd)
        pos, stored = archive.groups[0][:2]
        at = pos + (CHECKSUM + stored) // 2
        self.package(good[:at] + bytes([good[at] ^ 1]) + good[at + 1:])
        frozen = self.both(['paths'])[1]
        self.assertEqual(frozen, (255, 'Damaged package %s/app: module archive item features '
                                       'fails its checksum\n' % self.tmp))

    def test_environment_seen_by_the_program_and_its_children(self):
        for pythonpath, libpath in ((None, None), ('/somewhere:relative/dir', '/x/lib:/y'),
                                    ('', None), (None, '/only')):
            plain, frozen = self.both(['env'], PYTHONPATH=pythonpath, LD_LIBRARY_PATH=libpath)
            self.assertEqual(plain[0], 0, plain)
            self.assertEqual(frozen, plain, (pythonpath, libpath))

    def test_script_lives_in_the_work_directory(self):
        status, out = self.both(['paths'])[1]
        self.assertEqual((status, out), (0, "True features.py True None\n[]\n%r\n" % [self.work]))

    def test_in_a_host_process_the_environment_is_the_host_s(self):
        # No _ZOTPASS2: the work directory is sys.path[0], sys.frozen the
        # host's, and the environment is left as the host has it.
        e = self.environment(ZRT_RUNTIME=RUNTIME_DIR, LD_LIBRARY_PATH='/host/lib')
        launch = "import sys\nsys.frozen = 'dll'\n" + LAUNCH
        got = []
        for args in (['paths'], ['env']):
            p = subprocess.Popen([sys.executable, '-S', '-s', '-c', launch, self.work, self.item]
                                 + args, cwd=self.src, env=e, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            got.append((p.communicate()[0].decode(), p.returncode))
        self.assertEqual(got, [
            ("dll features.py True None\n[]\n%r\n" % [self.work], 0),
            ("PYTHONPATH %r\nLD_LIBRARY_PATH '/host/lib'\n_ZOTPASS2 None\n"
             "child %s /host/lib unset\n" % (self.work, self.work), 0)])

    def test_warning_options_from_the_environment(self):
        # Read by the interpreter's start-up from 3.8 on, else by the
        # bootstrap.
        late = ('PYTHONWARNINGS',) if VERSION < (3, 8) else ()
        for value, options in ((None, ()), ('', ()), ('error', ()),
                               ('error::DeprecationWarning', ()),
                               (',error::UserWarning,,', ()),
                               ('ignore,error::RuntimeWarning', ()),
                               ('error', ('-W', 'ignore::UserWarning')),
                               ('ignore', ('-W', 'error::RuntimeWarning', '-W', 'default'))):
            plain, frozen = self.both(['warn'], late, merged=False, options=options,
                                      PYTHONWARNINGS=value)
            self.assertEqual(plain[0], 0, plain)
            # Warnings name the script by its file name, which differs.
            self.assertEqual(frozen[:2], plain[:2], (value, options))

    def test_unbuffered_prompt_through_a_pipe(self):
        # Read by the interpreter's start-up from 3.7 on, else by the
        # bootstrap.
        late = ('PYTHONUNBUFFERED',) if VERSION < (3, 7) else ()
        for value in ('1', '', None):
            plain, frozen = self.both(['prompt'], late, PYTHONUNBUFFERED=value)
            self.assertEqual(plain[0], 0, plain)
            self.assertEqual(frozen, plain, value)


# A program of BootTests' kind that uses the standard library, with a
# package of its own holding data: ArchiveProgramTests.
APP = r"""
import argparse
import collections
import decimal
import json
import logging
import pkgutil
import sys
import textwrap

from app_pkg import helper


def main():
    parser = argparse.ArgumentParser(prog='app')
    parser.add_argument('what', choices=['data', 'compute', 'log', 'fail', 'modules',
                                         'loaders', 'missing', 'raises'])
    args = parser.parse_args()
    if args.what == 'data':
        print(pkgutil.get_data('app_pkg', 'data.txt').decode().strip())
        if sys.version_info >= (3, 9):
            import importlib.resources
            print(importlib.resources.files('app_pkg').joinpath('data.txt').read_text().strip())
        elif sys.version_info >= (3, 7):
            import importlib.resources
            print(importlib.resources.read_text('app_pkg', 'data.txt').strip())
    elif args.what == 'compute':
        total = decimal.Decimal('1.10') + decimal.Decimal('2.205')
        print(json.dumps({'sum': str(total), 'double': helper.double(21)}, sort_keys=True))
        print(collections.Counter('abracadabra').most_common(2))
        print(textwrap.fill('word ' * 12, 30))
    elif args.what == 'log':
        logging.basicConfig(format='%(levelname)s %(name)s %(message)s')
        logging.getLogger('app').warning('careful %d', 3)
    elif args.what == 'missing':
        import app_pkg.missing  # noqa: F401
    elif args.what == 'raises':
        import app_pkg.raises  # noqa: F401
    elif args.what == 'loaders':
        print([type(sys.modules[name].__loader__).__name__
               for name in ('json', 'json.decoder', 'argparse', 'app_pkg.helper', '_json')])
    elif args.what == 'modules':
        print(sorted(name for name in ('json', 'decimal', 'argparse', 'app_pkg.helper')
                     if name in sys.modules))
    else:
        try:
            helper.double(None)
        except TypeError as e:
            raise RuntimeError('doubling failed') from e


main()
"""
HELPER = 'def double(n):\n    return n * 2\n'


class ArchiveProgramTests(Fixture):
    """A program whose modules, the standard library's included, all come
    from an archive and the work directory, as in a package: collected
    with the standard module finder, the pure-Python ones compiled into
    the archive under their paths below their search directory, the
    extension modules copied into the work directory; run through the
    bootstrap with the work directory and the archive alone on sys.path,
    and compared with the same program under the interpreter."""

    def setUp(self):
        Fixture.setUp(self)
        import modulefinder
        import sysconfig
        self.src = os.path.join(self.tmp, 'src')
        write(os.path.join(self.src, 'app.py'), APP)
        write(os.path.join(self.src, 'app_pkg', '__init__.py'), '')
        write(os.path.join(self.src, 'app_pkg', 'helper.py'), HELPER)
        write(os.path.join(self.src, 'app_pkg', 'data.txt'), 'packaged data\n')
        write(os.path.join(self.src, 'app_pkg', 'missing.py'), 'import zrt_not_anywhere\n')
        write(os.path.join(self.src, 'app_pkg', 'raises.py'),
              'import app_pkg.helper\napp_pkg.helper.double(None)\n')
        stdlib = sysconfig.get_paths()['stdlib']
        search = [self.src, stdlib, os.path.join(stdlib, 'lib-dynload')]
        finder = modulefinder.ModuleFinder(search)
        finder.run_script(os.path.join(self.src, 'app.py'))
        # What every program's archive holds beside its own modules: the
        # printing of uncaught exceptions, and the modules start-up
        # imports on 3.x only with warning options.
        for name in ('traceback', 'warnings', 'importlib.resources', 'importlib.util'):
            try:
                finder.import_hook(name)
            except ImportError:
                pass  # importlib.resources came with 3.7
        with open(os.path.join(RUNTIME_DIR, '_zotfixes.py')) as f:
            fixes = compiled(f.read(), '_zotfixes.py')
        items = [(DATA, 'app_pkg/data.txt', b'packaged data\n'), (MODULE, '_zotfixes', fixes)]
        for name, module in finder.modules.items():
            path = module.__file__
            if name == '__main__' or not path:
                continue  # the script, builtin and frozen modules
            base = [d for d in search if path.startswith(d + '/')][0]
            rel = path[len(base) + 1:]
            if path.endswith('.py'):
                with open(path, 'rb') as f:
                    code = compile(f.read(), rel, 'exec', dont_inherit=True)
                items.append((PACKAGE if module.__path__ else MODULE, name,
                              marshal.dumps(code)))
            else:
                target = os.path.join(self.work, rel if '.' in name else os.path.basename(rel))
                if not os.path.isdir(os.path.dirname(target)):
                    os.makedirs(os.path.dirname(target))
                shutil.copy(path, target)
        script = os.path.join(self.src, 'app.py') if VERSION >= (3, 9) else 'app.py'
        items.append((SCRIPT, 'app', compiled(APP, script)))
        self.item = self.package(module_archive(items, Storer(True)))

    def both(self, args):
        """(plain, frozen) (status, output and errors) of the program."""
        launch = LAUNCH.replace("sys.path[:] = [work] + [p for p in sys.path if p]",
                                "sys.path[:] = [work]").replace("run('features'", "run('app'")
        env = dict((k, v) for k, v in os.environ.items() if not k.startswith('PYTHON'))
        frozen_env = dict(env, ZRT_RUNTIME=RUNTIME_DIR, _ZOTPASS2=self.work,
                          LD_LIBRARY_PATH=self.work)
        results = []
        for argv, e in (([sys.executable, '-S', '-s', 'app.py'], env),
                        ([sys.executable, '-S', '-s', '-c', launch, self.work, self.item],
                         frozen_env)):
            p = subprocess.Popen(argv + list(args), cwd=self.src, env=e,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            out = p.communicate()[0].decode()
            results.append((p.returncode, out))
        return results

    def test_program_behaves_as_under_python(self):
        for args, status, last in (
                (['data'], 0, 'packaged data\n'),
                (['compute'], 0, 'word word\n'),
                (['log'], 0, 'WARNING app careful 3\n'),
                (['modules'], 0, "['app_pkg.helper', 'argparse', 'decimal', 'json']\n"),
                (['fail'], 1, 'RuntimeError: doubling failed\n'),
                (['missing'], 1, "ModuleNotFoundError: No module named 'zrt_not_anywhere'\n"),
                (['raises'], 1, "TypeError: unsupported operand type(s) for *: 'NoneType' "
                 "and 'int'\n"),
                (['bogus'], 2, "(choose from 'data', 'compute', 'log', 'fail', 'modules', "
                 "'loaders', 'missing', 'raises')\n")):
            plain, frozen = self.both(args)
            self.assertEqual(plain[0], status, (args, plain))
            self.assertTrue(plain[1].endswith(last), (args, plain))
            # A module's frames name its file as compiled, below its
            # search directory.
            frozen = (frozen[0], frozen[1].replace('File "app_pkg/', 'File "%s/app_pkg/'
                                                   % self.src))
            self.assertEqual(frozen, plain, args)
        # The modules came from the archive and the work directory.
        self.assertEqual(self.both(['loaders'])[1], (0, repr(
            ['ZotImporter'] * 4 + ['ExtensionFileLoader']) + '\n'))


class DamageTests(Fixture):
    """Damaged archives read by the importer in this process."""

    def setUp(self):
        Fixture.setUp(self)
        self.saved_workdir = _zotimport.workdir
        _zotimport.workdir = self.work

    def tearDown(self):
        _zotimport.workdir = self.saved_workdir
        Fixture.tearDown(self)

    def damage(self, archive, after=AFTER):
        """The message of the DamagedPackage that opening `archive`
        raises, or None."""
        self.package(archive, after=after)
        try:
            opened = _zotimport.ModuleArchive(self.tmp + '/app', len(BEFORE))
        except DamagedPackage as e:
            return str(e)
        os.close(opened.file.fd)
        return None

    def expect(self, reason):
        return 'Damaged package %s/app: %s' % (self.tmp, reason)

    def test_every_truncation_and_every_byte_changed(self):
        for form, storer in storers():
            good = module_archive(archive_items(), storer, group_size=300)
            self.assertIsNone(self.damage(good), form)
            # The index lies at the end: every cut takes some of it.
            for n in range(len(good)):
                self.assertEqual(self.damage(good[:n], after=b''),
                                 self.expect('module archive truncated'),
                                 (form, n))
            self.package(good)
            archive = _zotimport.ModuleArchive(self.tmp + '/app', len(BEFORE))
            os.close(archive.file.fd)
            index = archive.end
            records = (list(archive.modules.values()) + list(archive.data.values())
                       + list(archive.scripts.values()))
            self.assertTrue(1 < len(archive.groups) < len(records), form)
            for n in range(len(good)):
                bad = good[:n] + bytes([good[n] ^ 0x5a]) + good[n + 1:]
                message = self.damage(bad)
                if n < len(MAGIC):
                    expected = 'no module archive at offset %d' % len(BEFORE)
                elif n < HEADER:
                    expected = 'module archive header fails its checksum'
                elif n >= index:
                    expected = 'module archive index fails its checksum'
                else:
                    expected = None
                self.assertEqual(message, expected and self.expect(expected), (form, n))
                if expected is None:
                    # The items of that group alone are damaged.
                    opened = _zotimport.ModuleArchive(self.tmp + '/app', len(BEFORE))
                    got = []
                    for rec in records:
                        try:
                            self.assertEqual(opened.read(rec),
                                             dict((i[1], i[2]) for i in archive_items())[rec[1]])
                        except DamagedPackage as e:
                            got.append((rec[_zotimport.IN_GROUP], str(e)))
                    group = [g for g, (pos, stored, _, _) in enumerate(archive.groups)
                             if pos <= n < pos + CHECKSUM + stored][0]
                    self.assertEqual(sorted(got), sorted(
                        (group, self.expect('module archive item %s fails its checksum'
                                            % rec[1]))
                        for rec in records if rec[_zotimport.IN_GROUP] == group), (form, n))
                    os.close(opened.file.fd)

    def built(self, index, data=b''):
        """An archive with valid checksums: the stored unit `data` after
        the header, then the index `index` (an object)."""
        from zotpack.archive import checked, crc32
        index = marshal.dumps(index, 0)
        body = checked(data) if data else b''
        head = _zotimport.header((HEADER + len(body), len(index), len(index), 0), crc32)
        return head + body + checked(index)

    def test_valid_checksums_around_bad_contents(self):
        code = compiled('VALUE = 1\n', 'zrt_alpha.py')
        deflated = zlib.compress(code)

        def one(data, kind='m', name='zrt_alpha', stored=None, length=None, form=0):
            stored = len(data) if stored is None else stored
            length = len(data) if length is None else length
            return (((HEADER, stored, length, form),), ((kind, name, 0, 0, length),))

        def item_damage(data, **fields):
            self.package(self.built(one(data, **fields), data))
            opened = _zotimport.ModuleArchive(self.tmp + '/app', len(BEFORE))
            try:
                opened.code(opened.modules['zrt_alpha'])
            except DamagedPackage as e:
                return str(e)
            finally:
                os.close(opened.file.fd)
            return None

        self.assertIsNone(item_damage(code))
        self.assertIsNone(item_damage(deflated, form=1, length=len(code)))
        for data, fields, reason in (
                (code, dict(form=7), 'has an unknown storage form 7'),
                (code, dict(length=len(code) + 1), 'has %d bytes, not %d'
                 % (len(code), len(code) + 1)),
                (code, dict(form=1), 'cannot be inflated (Error -3 while decompressing data: '
                 'incorrect header check)'),
                (deflated + b'x', dict(form=1, length=len(code)), 'is not one whole zlib stream'),
                (deflated[:-1] + bytes([deflated[-1] ^ 1]), dict(form=1, length=len(code)),
                 'cannot be inflated (Error -3 while decompressing data: incorrect data check)'),
                (b'k' * 31, dict(form=2), 'is shorter than its key' if 'AES' in sys.modules
                 else 'needs the cipher module AES'),
                (b'not marshal data', {}, 'is not a code object'),
                (marshal.dumps(42), {}, 'is not a code object'),
                (code, dict(kind='e'), 'malformed'),
                (marshal.dumps(('SyntaxError', 'm', 'f.py', 1)), dict(kind='e'), 'malformed'),
                (marshal.dumps('SyntaxError'), dict(kind='e'), 'malformed')):
            self.assertEqual(item_damage(data, **fields),
                             self.expect('module archive item zrt_alpha ' + reason),
                             (data[:20], fields))
        # Names are str on Python 3: a bytes kind or name breaks the index.
        malformed = self.expect('module archive index malformed')
        groups, (rec,) = one(b'b' * 10)
        for index in ((groups, ((b'm',) + rec[1:],)), (groups, ((rec[0], b'zrt_alpha') + rec[2:],)),
                      (groups, ((rec[:2] + (True,) + rec[3:]),))):
            self.assertEqual(self.damage(self.built(index, b'b' * 10)), malformed, index)

    def test_start_up_module_that_does_not_load(self):
        os.unlink(os.path.join(self.work, '_zotinit.so'))
        saved = sys.modules.pop('_zotinit'), _zotimport.crc32
        _zotimport.crc32 = None
        try:
            message = self.damage(module_archive(archive_items(), Storer(True)))
        finally:
            sys.modules['_zotinit'], _zotimport.crc32 = saved
        self.assertEqual(message, self.expect(
            'the start-up module _zotinit does not load (%s/_zotinit.so: cannot open shared '
            'object file: No such file or directory)' % self.work))

    def test_start_up_module_takes_bytes(self):
        init = sys.modules['_zotinit']
        data = bytes(range(256)) * 300
        self.assertEqual(init.crc32(data), zlib.crc32(data) & 0xffffffff)
        self.assertEqual(init.crc32(data[:7], 5), zlib.crc32(data[:7], 5) & 0xffffffff)
        stream = zlib.compress(data)
        self.assertEqual(init.inflate(stream, len(data)), data)
        self.assertIsNone(init.inflate(stream, len(data) + 1))
        for args in (('text',), (bytearray(b'x'),), ('text', 3)):
            self.assertRaises(TypeError, init.crc32 if len(args) == 1 else init.inflate, *args)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
