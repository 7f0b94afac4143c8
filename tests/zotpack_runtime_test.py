# Tests of what zotpack puts into every frozen program: the module-archive
# importer and the bootstrap. `zotpack_runtime_test.py GROUP` runs a group.
#
# ArchiveTests writes module archives with the tool's own writer into a
# file, at an offset as inside a package, and imports from them with the
# importer in this process, as the interpreter's zipimport tests do:
# modules, packages, data, listings, every storage form, and the package
# file moved, replaced, closed under the importer or shared with a forked
# child (damaged archives: zotpack_damage_test.py). ProgramTests freezes
# one program once and compares it, run with the interpreter installation
# hidden, with the same program under python2.7: a daemon-like program that
# changes directory and closes its descriptors before importing, the
# standard library's trace --count, a prompt through a pipe, warning
# options and the environment children see, `import site`.
import errno
import fcntl
import json
import marshal
import os
import pkgutil
import re
import shutil
import sys
import threading

import zotkit
from zotkit import (BEFORE, BROKEN, FEATURES, PREFIX, PYTHON, RECURSION, RESOURCES, UNBUFFERED,
                    WARNINGS, ArchiveFixture, Fixture, SourceCases, StartPathCases, run,
                    run_hidden, scrubbed, storers, write)
from zotpack.archive import DATA, MODULE, PACKAGE, SCRIPT, broken_item, module_archive
from zotpack.runtime import _zotimport
from zotpack.storage import Storer

STDLIB = os.path.join(PREFIX, 'lib', 'python2.7')


class ArchiveTests(ArchiveFixture):
    """The importer reading archives that the writer wrote."""

    def test_modules_packages_and_data_in_every_storage_form(self):
        for form, storer in storers():
            item = self.package(storer, 'app-' + form)
            importer = _zotimport.ZotImporter(item)
            self.assertEqual(importer.root, item)
            alpha = importer.load_module('zrt_alpha')
            self.assertEqual((alpha.VALUE, alpha.FILE, alpha.__loader__),
                             ('alpha', self.work + '/zrt_alpha.pyc', importer), form)
            self.assertEqual(importer.get_code('zrt_alpha').co_filename, 'zrt_alpha.py')
            self.assertEqual([importer.is_package(n) for n in ('zrt_alpha', 'zrt_pkg')],
                             [False, True])
            self.assertIsNone(importer.get_source('zrt_alpha'))
            self.assertIsNone(importer.find_module('zrt_absent'))
            with self.assertRaises(ImportError) as cm:
                importer.load_module('zrt_absent')
            self.assertEqual(str(cm.exception), 'no module named zrt_absent in ' + item)
            # Through the import statement: a package, its submodules and a
            # relative import among them, found through __path__.
            sys.path.insert(0, item)
            import zrt_pkg.sub
            self.assertEqual(zrt_pkg.PATH, [item + '/zrt_pkg', self.work + '/zrt_pkg'])
            self.assertEqual((zrt_pkg.sub.LEAF, zrt_pkg.sub.__file__),
                             (42, self.work + '/zrt_pkg/sub.pyc'))
            from zrt_pkg import inner
            self.assertEqual((inner.INNER, inner.__file__),
                             (True, self.work + '/zrt_pkg/inner/__init__.pyc'))
            self.assertEqual(pkgutil.get_data('zrt_pkg', 'res.txt'), 'resource\n')
            self.assertEqual(importer.archive.script('main').co_filename, 'main.py')
            self.forget()

    def test_items_stored_in_groups_of_neighbours(self):
        # What start-up reads (the main script, the codec modules) comes
        # first, alone in its group; the others by name, a package's
        # modules together, the data files last; a group holds at most
        # group_size bytes unless one item is larger. Every group and the
        # index are in the storer's form.
        def code(size):
            return marshal.dumps(compile('X = %r\n' % ('x' * size), 'x.py', 'exec'))
        items = [(MODULE, 'zrt_z', code(50)), (DATA, 'a.txt', 'data'),
                 (PACKAGE, 'zrt_pkg', code(40)), (MODULE, 'zrt_pkg.b', code(40)),
                 (MODULE, 'zrt_big', code(500)), (PACKAGE, 'encodings', code(10)),
                 (MODULE, 'encodings.utf_8', code(10)), (SCRIPT, 'main', code(10)),
                 (MODULE, 'zrt_a', code(10))]
        expected = [['encodings', 'encodings.utf_8', 'main'], ['zrt_a'], ['zrt_big'],
                    ['zrt_pkg', 'zrt_pkg.b'], ['zrt_z', 'a.txt']]
        forms = {'plain': 0, 'zlib': 1, 'aes': 2}
        for form, storer in storers():
            data = module_archive(items, storer, group_size=400)
            item = self.package(storer, 'app-' + form, archive=data)
            archive = _zotimport.ZotImporter(item).archive
            self.assertEqual(_zotimport._be32(data[20:24]), forms[form])  # the index's form
            self.assertEqual(set(g[_zotimport.FORM] for g in archive.groups),
                             set([forms[form]]))
            records = archive.modules.values() + archive.data.values() + archive.scripts.values()
            got = [[r[_zotimport.NAME] for r in sorted(records, key=lambda r: r[3])
                    if r[_zotimport.IN_GROUP] == n] for n in range(len(archive.groups))]
            self.assertEqual(got, expected, (form, got))
            for number, group in enumerate(archive.groups):
                members = [r for r in records if r[_zotimport.IN_GROUP] == number]
                self.assertTrue(group[_zotimport.SIZE] <= 400 or len(members) == 1, form)
                self.assertEqual(group[_zotimport.SIZE], sum(r[_zotimport.LENGTH] for r in members))
            for kind, name, content in items:
                rec = (archive.data if kind == DATA else archive.scripts if kind == SCRIPT
                       else archive.modules)[name]
                self.assertEqual(archive.read(rec), content, (form, name))
            self.forget()

    def test_last_groups_decoded_are_kept(self):
        items = [(MODULE, 'zrt_m%02d' % n, marshal.dumps(compile('N = %d\n' % n, 'm.py', 'exec')))
                 for n in range(_zotimport.CACHED_GROUPS + 3)]
        archive = _zotimport.ZotImporter(self.package(
            Storer(True), archive=module_archive(items, Storer(True), group_size=1))).archive
        self.assertEqual(len(archive.groups), len(items))
        reads = []
        real_read = archive.file.read
        archive.file.read = lambda pos, size: reads.append(pos) or real_read(pos, size)
        for kind, name, content in items + items[-2:] + items[:1]:
            self.assertEqual(archive.read(archive.modules[name]), content)
        # Each group read once, then the first again: it had been dropped.
        self.assertEqual(len(reads), len(items) + 1)
        self.assertEqual(reads[-1], reads[0])
        self.assertEqual(len(archive.decoded), _zotimport.CACHED_GROUPS)

    def test_a_module_that_does_not_compile_raises_what_python_raises(self):
        plain_dir = os.path.join(self.tmp, 'plain')
        items = []
        for name, source in BROKEN:
            write(os.path.join(plain_dir, name + '.py'), source)
            try:
                # As the finder compiles: named by its path, whose text the
                # compiler reads back for errors found after parsing.
                compile(source, os.path.join(plain_dir, name + '.py'), 'exec')
            except SyntaxError as e:
                items.append(broken_item(name, False, e))
        self.assertEqual(len(items), len(BROKEN))
        item = self.package(Storer(True), archive=module_archive(items, Storer(True)))
        for name, _ in BROKEN:
            raised = []
            for where in (plain_dir, item):
                sys.path.insert(0, where)
                try:
                    __import__(name)
                except SyntaxError as e:
                    raised.append((type(e), str(e), e.msg, e.lineno, e.offset, e.text,
                                   os.path.basename(e.filename), name in sys.modules))
                finally:
                    del sys.path[0]
            self.assertEqual(len(raised), 2, name)
            self.assertEqual(raised[0], raised[1], (name, raised))
        importer = _zotimport.ZotImporter(item)
        with self.assertRaises(SyntaxError) as cm:
            importer.load_module('zrt_bad_assign')
        self.assertEqual(cm.exception.filename, self.work + '/zrt_bad_assign.py')

    def test_get_data_takes_paths_as_python_gives_them(self):
        item = self.package(Storer(True))
        importer = _zotimport.ZotImporter(item)
        os.mkdir(os.path.join(self.work, 'zrt_pkg'))
        with open(os.path.join(self.work, 'zrt_pkg', 'disk.txt'), 'w') as f:
            f.write('on disk\n')
        w = self.work
        cases = (
            (os.path.join(w, 'zrt_pkg', 'res.txt'), 'resource\n'),
            (w + '//zrt_pkg/./res.txt', 'resource\n'),
            (w + '/zrt_pkg/x/../res.txt', 'resource\n'),
            (w + '/./top.txt', 'top\n'),
            (w + '/zrt_pkg/../top.txt', 'top\n'),
            (item + '/zrt_pkg/res.txt', 'resource\n'),
            (item + '//top.txt', 'top\n'),
            (w + '//zrt_pkg/./disk.txt', 'on disk\n'),
            (w + '/zrt_pkg/../zrt_pkg/disk.txt', 'on disk\n'),
        )
        for path, data in cases:
            self.assertEqual(importer.get_data(path), data, path)
        os.chdir(self.work)
        self.assertEqual(importer.get_data('zrt_pkg/res.txt'), 'resource\n')
        self.assertEqual(importer.get_data('./zrt_pkg//disk.txt'), 'on disk\n')
        # In a working directory that was removed, a relative path is the
        # system's to resolve; absolute ones work.
        gone = os.path.join(self.tmp, 'gone')
        os.mkdir(gone)
        os.chdir(gone)
        os.rmdir(gone)
        self.assertEqual(_zotimport.absolute_item('dist/app?1'), 'dist/app?1')
        self.assertEqual(importer.get_data(w + '/./top.txt'), 'top\n')
        for path in (item + '/zrt_pkg/absent.txt', w + '/zrt_pkg/absent.txt', 'zrt_pkg/res.txt'):
            with self.assertRaises(IOError) as cm:
                importer.get_data(path)
            self.assertEqual((cm.exception.errno, cm.exception.filename), (errno.ENOENT, path))

    def test_listing_for_pkgutil(self):
        item = self.package(Storer(True))
        top = _zotimport.ZotImporter(item)
        top_level = [('zrt_alpha', False), ('zrt_fails', False), ('zrt_pkg', True)]
        self.assertEqual(list(top.iter_modules()), top_level)
        pkg = _zotimport.ZotImporter(item + '/zrt_pkg')
        self.assertEqual(list(pkg.iter_modules('zrt_pkg.')),
                         [('zrt_pkg.inner', True), ('zrt_pkg.leaf', False),
                          ('zrt_pkg.sub', False)])
        self.assertEqual([(n, p) for _, n, p in pkgutil.iter_modules([item])], top_level)
        sys.path.insert(0, item)
        self.assertEqual([n for _, n, _ in pkgutil.walk_packages([item])],
                         ['zrt_alpha', 'zrt_fails', 'zrt_pkg', 'zrt_pkg.inner',
                          'zrt_pkg.inner.deep', 'zrt_pkg.leaf', 'zrt_pkg.sub'])

    def test_imports_survive_chdir_replacement_and_closed_descriptors(self):
        os.chdir(self.tmp)
        os.mkdir('dist')
        self.package(Storer(True), os.path.join('dist', 'app'))
        relative = 'dist/app?%d' % len(BEFORE)
        absolute = os.path.join(self.tmp, relative)
        self.assertEqual(_zotimport.absolute_item(relative), absolute)
        self.assertEqual(_zotimport.absolute_item(relative + '/zrt_pkg'), absolute + '/zrt_pkg')
        self.assertEqual(_zotimport.absolute_item('dist/./x//y/'), self.tmp + '/dist/x/y')
        importer = _zotimport.ZotImporter(relative)
        self.assertEqual(importer.root, absolute)
        fd = importer.archive.file.fd
        self.assertTrue(fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC)
        os.chdir(self.work)
        self.assertEqual(importer.load_module('zrt_alpha').VALUE, 'alpha')
        # The file replaced by another: the kept descriptor reads the old.
        os.rename(os.path.join(self.tmp, 'dist', 'app'), os.path.join(self.tmp, 'old'))
        with open(os.path.join(self.tmp, 'dist', 'app'), 'wb') as f:
            f.write(b'replaced')
        self.cold(importer)
        self.assertEqual(importer.get_code('zrt_pkg').co_filename, 'zrt_pkg/__init__.py')
        # The descriptor closed by the program, and its number reused for
        # another file: the package is opened again by its path while that
        # is the same file.
        os.rename(os.path.join(self.tmp, 'old'), os.path.join(self.tmp, 'dist', 'app'))
        os.close(fd)
        other = os.open(os.path.join(self.tmp, 'dist'), os.O_RDONLY)
        self.assertEqual(other, fd)
        self.cold(importer)
        self.assertEqual(importer.get_data(absolute + '/top.txt'), 'top\n')
        self.assertNotEqual(importer.archive.file.fd, fd)
        os.close(other)
        # Closed, and the file gone: a clear error.
        os.close(importer.archive.file.fd)
        os.unlink(os.path.join(self.tmp, 'dist', 'app'))
        self.cold(importer)
        with self.assertRaises(ImportError) as cm:
            importer.load_module('zrt_alpha')
        self.assertEqual(str(cm.exception), 'the package %s/dist/app is no longer readable'
                         % self.tmp)

    def test_forked_child_reads_through_its_own_description(self):
        importer = _zotimport.ZotImporter(self.package(Storer(True)))
        fd = importer.archive.file.fd
        importer.get_data(self.work + '/top.txt')
        offset = os.lseek(fd, 0, os.SEEK_CUR)
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                self.cold(importer)
                ok = (importer.load_module('zrt_alpha').VALUE == 'alpha'
                      and importer.get_data(self.work + '/zrt_pkg/res.txt') == 'resource\n')
                status = 0 if ok else 2
            finally:
                os._exit(status)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)
        self.assertEqual(os.lseek(fd, 0, os.SEEK_CUR), offset)
        self.assertEqual(importer.archive.file.fd, fd)

    def test_threads_read_side_by_side(self):
        importer = _zotimport.ZotImporter(self.package(Storer(True)))
        wrong = []

        def reader(path, data):
            for _ in range(300):
                got = importer.get_data(path)
                if got != data:
                    wrong.append((path, got))

        threads = [threading.Thread(target=reader, args=(self.work + '/' + rel, data))
                   for rel, data in sorted(RESOURCES.items()) * 2]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])


# What start-up loaded before the program's own code: no zlib, and the
# codec modules of the locale.
STARTUP = '''
    import sys
    print('zlib' in sys.modules, sorted(m for m in sys.modules if m.startswith('encodings.')))
'''

# Imports a package from the archive whose module raises while it runs:
# the frames of the traceback the program sees (function and line), then
# the uncaught exception of the second import.
IMPORT_FAILS = '''
    import sys
    import traceback

    try:
        import zrt_outer
    except ValueError:
        print([entry[1:3] for entry in traceback.extract_tb(sys.exc_info()[2])])
    import zrt_outer
'''
OUTER = 'from zrt_outer import inner\n'
INNER = '''
    def boom():
        raise ValueError('raised while imported')


    boom()
'''

# Its arguments, through the module archive.
ARGV = '''
    import json
    import sys

    print(json.dumps(sys.argv))
'''
# Runs the program in the file argv[1] from a memory file (as a program
# that unpacks another into memory starts it), with the argument vector
# argv[2:]: no path names the running file.
FROM_MEMORY = '''
import os, sys
fd = os.memfd_create('program')
with open(sys.argv[1], 'rb') as f:
    data = f.read()
while data:
    data = data[os.write(fd, data):]
os.execv('/proc/self/fd/%d' % fd, sys.argv[2:])
'''

COUNTED = '''
    def square(n):
        return n * n


    total = 0
    for i in range(3):
        total += square(i)
    print('total %d' % total)
'''


class ProgramTests(StartPathCases, Fixture):
    """Frozen programs, run with the interpreter installation hidden, and
    the same programs under python2.7."""

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'src', 'features.py'), FEATURES)
        write(os.path.join(cls.tmp, 'src', 'top.txt'), 'beside the script\n')
        write(os.path.join(cls.tmp, 'progs', 'counted.py'), COUNTED)
        write(os.path.join(cls.tmp, 'progs', 'startup.py'), STARTUP)
        write(os.path.join(cls.tmp, 'progs', 'importfails.py'), IMPORT_FAILS)
        write(os.path.join(cls.tmp, 'progs', 'argv.py'), ARGV)
        write(os.path.join(cls.tmp, 'progs', 'deep.py'), RECURSION)
        write(os.path.join(cls.tmp, 'progs', 'zrt_outer', '__init__.py'), OUTER)
        write(os.path.join(cls.tmp, 'progs', 'zrt_outer', 'inner.py'), INNER)
        for d in ('tools', 'plain'):
            os.mkdir(os.path.join(cls.tmp, d))
            shutil.copy(os.path.join(STDLIB, 'trace.py'), os.path.join(cls.tmp, d))
        cls.freeze('-q', '--hidden-import', 'encodings.rot_13', '--add-data', 'src/top.txt:.',
                   'src/features.py')
        cls.freeze('-q', 'tools/trace.py')
        cls.freeze('-q', 'progs/startup.py')
        cls.freeze('-q', 'progs/importfails.py')
        cls.freeze('-q', 'progs/argv.py')
        cls.freeze('-q', 'progs/deep.py')
        cls.home = os.path.join(cls.tmp, 'home')
        os.mkdir(cls.home)

    def environment(self, **env):
        """What both runs get: a home of the test's own, no PYTHON
        variables of the caller, `env` set."""
        return scrubbed(dict(env, HOME=self.home))

    def both(self, args, cwd=None, merged=False, **env):
        """(plain, frozen) results of the features program: (status,
        output, errors), or (status, output and errors) when `merged`."""
        e = self.environment(**env)
        cwd = cwd or self.elsewhere
        plain = run([PYTHON, os.path.join(self.tmp, 'src', 'features.py')] + list(args), cwd, e,
                    merged=merged)
        frozen = self.run_frozen(os.path.join(self.tmp, 'dist', 'features'), args, cwd, e,
                                 merged=merged)
        return plain, frozen

    def test_start_up_loads_what_python_loads(self):
        for lang in ('C', 'C.UTF-8'):
            e = self.environment(LC_ALL=lang)
            plain = run([PYTHON, os.path.join(self.tmp, 'progs', 'startup.py')], self.tmp, e)
            frozen = self.run_frozen(os.path.join(self.tmp, 'dist', 'startup'), cwd=self.tmp,
                                     env=e)
            self.assertEqual(frozen, plain, (lang, frozen, plain))

    def test_imports_after_chdir_and_closed_descriptors_from_a_relative_start(self):
        status, out, err = self.run_frozen('dist/features', ['chdir'], cwd=self.tmp)
        plain = self.run_plain(os.path.join(self.tmp, 'src', 'features.py'), ['chdir'],
                               cwd=self.tmp)
        self.assertEqual(plain[0], 0, plain)
        self.assertEqual((status, out, err), plain)

    def test_paths_are_absolute_and_clean(self):
        status, out, err = self.run_frozen('dist/features', ['paths'], cwd=self.tmp)
        self.assertEqual((status, err), (0, ''))
        executable, listing = out.split('\n', 1)
        self.assertEqual(executable, os.path.join(self.tmp, 'dist', 'features'))
        paths = json.loads(listing)
        work = paths[2]
        self.assertEqual(paths[:3], [work] * 3)
        self.assertEqual(os.path.dirname(paths[3]), work)
        self.assertEqual(paths[4:6], [work + '/json/__init__.pyc', work + '/posixpath.pyc'])
        # The work directory once: site, which a program may import, would
        # remove a second entry.
        self.assertEqual(paths[6:], [work, self.tmp + '/dist',
                                     self.tmp + '/dist/features?' + paths[-1].rpartition('?')[2]])
        self.assertEqual([p for p in paths if '//' in p or not p.startswith('/')], [])

    def test_main_script_lives_in_the_work_directory(self):
        for args, output in ((['top'], 'beside the script\nfeatures.py True\n'),
                             (['pathzero'], 'select\n')):
            plain, frozen = self.both(args)
            self.assertEqual(plain, (0, output, ''))
            self.assertEqual(frozen, plain)

    def test_uncaught_exception_printed_as_by_python(self):
        # Started beside the script, the frozen program finds its source
        # lines as python2.7 does; it names the script by its original name.
        # The soft space that print leaves is ended with a newline first.
        src = os.path.join(self.tmp, 'src')
        boom = '__main__.Boom: from inner\n'
        for args, first, last in ((['fail'], 'before\nTraceback', boom),
                                  (['fail', '1'], 'before\nTraceback', boom),
                                  (['fail', '0'], 'before\n' + boom, boom),
                                  (['failhook'], 'Error in sys.excepthook:\nTraceback',
                                   '\nValueError: original\n'),
                                  (['failhook', 'before'],
                                   'before\nError in sys.excepthook:\nTraceback',
                                   '\nValueError: original\n')):
            plain = run([PYTHON, 'features.py'] + args, src, merged=True)
            frozen = self.run_frozen(os.path.join(self.tmp, 'dist', 'features'), args, src,
                                     merged=True)
            self.assertEqual(plain[0], 1)
            self.assertTrue(plain[1].startswith(first) and plain[1].endswith(last), plain)
            self.assertEqual(frozen, plain)

    def test_traceback_through_imports_as_by_python(self):
        # No frame of the importer lies between the importing line and the
        # module's. The modules' frames name their files in the work
        # directory, with no source line (no --source): the frames, the
        # script's line and the error are compared.
        progs = os.path.join(self.tmp, 'progs')
        plain = run([PYTHON, 'importfails.py'], progs, merged=True)
        frozen = self.run_frozen(os.path.join(self.tmp, 'dist', 'importfails'), cwd=progs,
                                 merged=True)
        self.assertEqual(plain[0], 1)
        self.assertTrue(plain[1].startswith("[(5, '<module>'), (1, '<module>'), "
                                            "(5, '<module>'), (2, 'boom')]\n"), plain)

        def shown(text, place):
            lines = [re.sub(place, '"', line) for line in text.splitlines()]
            return [line for line in lines
                    if not line.startswith('    ') or line == '    import zrt_outer']
        self.assertEqual((frozen[0], shown(frozen[1], r'"[^"]*/_ZOT\w{6}/')),
                         (plain[0], shown(plain[1], '"' + re.escape(progs + '/'))))

    def test_recursion_as_deep_as_under_python(self):
        # The frames beneath the main script (the launcher's stub, the
        # bootstrap's) do not count against the recursion limit.
        progs = os.path.join(self.tmp, 'progs')
        plain = run([PYTHON, 'deep.py'], progs, self.environment())
        self.assertEqual(plain, (0, '999 1000\n59 60\n', ''))
        frozen = self.run_frozen(os.path.join(self.tmp, 'dist', 'deep'), cwd=progs,
                                 env=self.environment())
        self.assertEqual(frozen, plain)

    def test_started_from_a_memory_file(self):
        # sys.argv[0] is the name the program was started by, as python's is
        # the name it was given, though the running file has no path (it
        # is read through /proc/self/exe).
        progs = os.path.join(self.tmp, 'progs')
        plain = run([PYTHON, 'argv.py', 'x'], progs)
        self.assertEqual(plain, (0, '["argv.py", "x"]\n', ''))
        frozen = run_hidden(self, ['/usr/bin/python3', '-c', FROM_MEMORY,
                                   os.path.join(self.tmp, 'dist', 'argv'), 'argv.py', 'x'],
                            self.empty, cwd=progs)
        self.assertEqual(frozen, plain)

    def test_trace_writes_beside_its_script_as_under_python(self):
        counted = os.path.join(self.tmp, 'progs', 'counted.cover')
        results = []
        for kind, argv in (('plain', [PYTHON, '../plain/trace.py']),
                           ('frozen', ['../dist/trace'])):
            cwd = os.path.join(self.tmp, 'run-' + kind)
            os.mkdir(cwd)
            if kind == 'plain':
                got = run(argv + ['--count', '../progs/counted.py'], cwd)
            else:
                got = self.run_frozen(argv[0], ['--count', '../progs/counted.py'], cwd=cwd)
            with open(counted) as f:
                cover = f.read()
            os.unlink(counted)
            results.append((got, os.listdir(cwd), cover))
        plain, frozen = results
        self.assertEqual(plain[0], (0, 'total 5\n', ''))
        self.assertIn('    3:     total += square(i)\n', plain[2])
        self.assertTrue(os.path.exists(os.path.join(self.tmp, 'plain', 'trace.cover')))
        self.assertEqual(frozen, plain)

    def test_unbuffered_prompt_through_a_pipe(self):
        for value in UNBUFFERED:
            plain, frozen = self.both(['prompt'], merged=True, PYTHONUNBUFFERED=value)
            expected = 'a? b? eof\n' if value else 'eof\na? b? '
            self.assertEqual(plain, (0, expected), value)
            self.assertEqual(frozen, plain, value)

    def test_warning_options_from_the_environment(self):
        for value in WARNINGS:
            plain, frozen = self.both(['warn'], PYTHONWARNINGS=value)
            self.assertEqual(plain[0], 0, plain)
            self.assertEqual(frozen[:2], plain[:2], value)

    def test_import_site(self):
        # A frozen program never adds the user's site directory, as
        # python2.7 -s: compared with python2.7 under PYTHONNOUSERSITE, then
        # alone without it, with a user site directory that exists.
        user_site = os.path.join(self.home, '.local', 'lib', 'python2.7', 'site-packages')
        if not os.path.isdir(user_site):
            os.makedirs(user_site)
        plain, frozen = self.both(['site'], PYTHONNOUSERSITE='1')
        self.assertEqual(plain[0], 0, plain)
        lines = frozen[1].splitlines()
        self.assertEqual((frozen[0], lines[:-1], frozen[2]),
                         (plain[0], plain[1].splitlines()[:-1], plain[2]))
        self.assertIn('user site False', lines)
        unset = self.both(['site'])[1]
        self.assertEqual(unset[1].splitlines()[:-1], lines[:-1])
        for paths in (json.loads(lines[-1]), json.loads(unset[1].splitlines()[-1])):
            self.assertEqual([p for p in paths if not p.startswith(self.tmp + '/dist')
                              and not p.startswith('/tmp/_ZOT')], [])


class SourceTests(SourceCases, Fixture):
    pass


if __name__ == '__main__':
    zotkit.main()
