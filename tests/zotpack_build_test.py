# Tests of the build's own machinery: the libraries found from the ELF
# dynamic sections (against what ldd lists), the one strip process for many
# libraries, and the build cache (the same output bytes with and without
# it, damaged entries never used, its directory private to the user).
# `zotpack_build_test.py GROUP` runs one group.
import ast
import binascii
import marshal
import modulefinder
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import types
import unittest
import zlib

import zotkit
from zotkit import BUILD_DIR, PREFIX, Fixture, run, write
from zotpack import buildcache, collect, elf, finder

LIB_DYNLOAD = os.path.join(PREFIX, 'lib', 'python2.7', 'lib-dynload')


def ldd(path, env=None):
    """([(name, path)], [name not found]) as ldd lists them for `path`."""
    p = subprocess.Popen(['ldd', path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=dict(os.environ, **(env or {})))
    out = p.communicate()[0]
    found, missing = [], []
    for line in out.splitlines():
        m = re.match(r'\t(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$', line)
        if m and m.group(2) == 'not found':
            missing.append(m.group(1))
        elif m and m.group(2):
            found.append((m.group(1), m.group(2)))
    return sorted(found), sorted(missing)


def ldd_collection(files):
    """{soname: path} as zotpack collected libraries with one ldd over
    `files`: the first path listed for a name, the C library's parts left
    out."""
    out = subprocess.Popen(['ldd'] + files, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE).communicate()[0]
    found = {}
    for line in out.splitlines():
        m = re.match(r'\t(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$', line)
        if m and m.group(2) and m.group(2) != 'not found' and \
                not collect.BASE_LIBRARY.match(os.path.basename(m.group(1))):
            found.setdefault(os.path.basename(m.group(1)), m.group(2))
    return found


def interpreter_binaries():
    return [collect.interpreter_library(), os.path.join(BUILD_DIR, '_zotinit.so'),
            os.path.join(BUILD_DIR, 'AES.so')] + sorted(
        os.path.join(LIB_DYNLOAD, f) for f in os.listdir(LIB_DYNLOAD) if f.endswith('.so'))


def cc(out, source, *flags):
    d = os.path.dirname(out)
    if not os.path.isdir(d):
        os.makedirs(d)
    src = out + '.c'
    write(src, source)
    subprocess.check_call(['cc', '-shared', '-fPIC', '-o', out, src] + list(flags))


class ElfTests(Fixture):
    """Libraries are found as the dynamic loader finds them: the same as
    ldd lists, for the interpreter's extension modules and for libraries
    linked with RPATH, RUNPATH, $ORIGIN, and found on LD_LIBRARY_PATH."""

    @classmethod
    def prepare(cls):
        e = cls.elf = os.path.join(cls.tmp, 'elf')
        cc(e + '/r/liby.so', 'int y(void) { return 1; }\n')
        cc(e + '/r/libx.so', 'int y(void);\nint x(void) { return y(); }\n', '-L' + e + '/r', '-ly')
        top = 'int x(void);\nint top(void) { return x(); }\n'
        link = ['-L' + e + '/r', '-lx', '-Wl,-rpath-link,' + e + '/r']
        # RPATH serves the whole chain below the file; RUNPATH only the
        # object that holds it: libx's liby is not found through it.
        cc(e + '/top_rpath.so', top, '-Wl,--disable-new-dtags,-rpath,$ORIGIN/r', *link)
        cc(e + '/top_runpath.so', top, '-Wl,--enable-new-dtags,-rpath,${ORIGIN}/r', *link)
        cc(e + '/env/libw.so', 'int w(void) { return 2; }\n')
        cc(e + '/top_env.so', 'int w(void);\nint f(void) { return w(); }\n',
           '-L' + e + '/env', '-lw')
        cc(e + '/gone/libnothere.so', 'int g(void) { return 3; }\n')
        cc(e + '/top_missing.so', 'int g(void);\nint f(void) { return g(); }\n',
           '-L' + e + '/gone', '-lnothere')
        os.unlink(e + '/gone/libnothere.so')
        # A library of another ELF class, first on the path: passed over.
        with open(os.path.join(cls.tmp, 'libw32'), 'wb') as f:
            f.write('\x7fELF\x01\x01\x01' + '\0' * 9 + struct.pack('<HHI', 3, 3, 1) + '\0' * 104)
        os.mkdir(e + '/bad32')
        os.rename(os.path.join(cls.tmp, 'libw32'), e + '/bad32/libw.so')
        with open(e + '/damaged.so', 'wb') as f:
            f.write('\x7fELF\x02\x01\x01' + '\0' * 9)

    def test_interpreter_binaries_as_ldd_lists_them(self):
        resolver = elf.Resolver()
        for path in interpreter_binaries():
            found, missing = resolver.needs(path)
            self.assertEqual((sorted(found), sorted(n for n, _ in missing)), ldd(path), path)

    def test_collection_as_with_ldd(self):
        files = interpreter_binaries()
        expected = ldd_collection(files)
        self.assertIn('libssl.so.3', expected)  # through the loader's cache
        self.assertEqual(collect.shared_libraries(files), expected)

    def test_fixture_libraries_as_ldd_lists_them(self):
        e = self.elf
        cases = [
            # file, LD_LIBRARY_PATH, what the loader finds, what it does not
            ('top_rpath.so', None, [('libx.so', e + '/r/libx.so'), ('liby.so', e + '/r/liby.so')],
             []),
            ('top_runpath.so', None, [('libx.so', e + '/r/libx.so')], ['liby.so']),
            ('top_env.so', e + '/bad32:' + e + '/env', [('libw.so', e + '/env/libw.so')], []),
            ('top_env.so', None, [], ['libw.so']),
            ('top_missing.so', None, [], ['libnothere.so']),
        ]
        for name, library_path, found, missing in cases:
            env = {'LD_LIBRARY_PATH': library_path} if library_path else {}
            resolver = elf.Resolver(environ=env)
            got = resolver.needs(os.path.join(e, name))
            got = (sorted((n, p) for n, p in got[0] if not collect.BASE_LIBRARY.match(n)),
                   sorted(n for n, _ in got[1]))
            self.assertEqual(got, (found, missing), name)
            expected = ldd(os.path.join(e, name), env)
            expected = ([(n, p) for n, p in expected[0] if not collect.BASE_LIBRARY.match(n)],
                        expected[1])
            self.assertEqual(got, expected, name)

    def test_reports(self):
        e = self.elf
        cases = [
            ('top_runpath.so', 'zotpack: warning: library liby.so, needed by %s/r/libx.so, '
             'not found\n' % e),
            ('top_missing.so', 'zotpack: warning: library libnothere.so, needed by '
             'elf/top_missing.so, not found\n'),
            ('damaged.so', 'zotpack: warning: cannot read the libraries elf/damaged.so needs: '
             'truncated headers\n'),
        ]
        write(os.path.join(self.tmp, 'prog.py'), 'print 1\n')
        for name, err in cases:
            status, out, got = self.zotpack('-q', '--no-strip', '--add-binary', 'elf/%s:lib' % name,
                                            '-o', 'out-' + name, 'prog.py')
            self.assertEqual((status, out, got), (0, '', err), name)

    def test_c_library_version_as_objdump_reads_it(self):
        # The newest GLIBC_ version among the symbols each file takes.
        for path in interpreter_binaries():
            dump = subprocess.Popen(['objdump', '-T', path],
                                    stdout=subprocess.PIPE).communicate()[0]
            versions = [tuple(int(n) for n in v.split('.'))
                        for v in re.findall(r'\*UND\*.*\bGLIBC_([0-9.]+)', dump)]
            self.assertEqual(elf.glibc_needed(elf.read(path)), max(versions) if versions else None,
                             path)

    def test_search_paths_removed(self):
        # What readelf shows of the dynamic section, less the search paths,
        # stays; the rest of the file is the same bytes; the file still
        # loads, its libraries found through LD_LIBRARY_PATH.
        def dynamic(path):
            out = subprocess.check_output(['readelf', '-dW', path])
            return [line.split(None, 1)[1] for line in out.splitlines()
                    if re.match(r'\s+0x[0-9a-f]+ \(', line)]
        cases = [os.path.join(self.elf, n) for n in ('top_rpath.so', 'top_runpath.so')]
        cases.append(collect.interpreter_library())
        for path in cases:
            with open(path, 'rb') as f:
                data = f.read()
            got = elf.without_search_paths(data, path)
            out = os.path.join(self.tmp, 'nopath-' + os.path.basename(path))
            with open(out, 'wb') as f:
                f.write(got)
            before, after = dynamic(path), dynamic(out)
            self.assertEqual([d for d in before if not re.match(r'\((RPATH|RUNPATH|NULL)\)', d)],
                             [d for d in after if not d.startswith('(NULL)')], path)
            self.assertNotEqual(before, after, path)
            offset, entry, tags = elf.read_bytes(data, path).dynamic
            end = offset + entry.size * len(tags)
            self.assertEqual((len(got), got[:offset], got[end:]),
                             (len(data), data[:offset], data[end:]), path)
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(self.elf, 'r'))
        self.assertEqual(subprocess.check_output(
            [sys.executable, '-c', 'import ctypes, sys; print ctypes.CDLL(sys.argv[1]).top()',
             os.path.join(self.tmp, 'nopath-top_runpath.so')], env=env), '1\n')
        for data in ('not ELF', open(os.path.join(self.elf, 'top_env.so'), 'rb').read()):
            self.assertIs(elf.without_search_paths(data, 'x'), data)

    def test_c_library_version_of_cut_files(self):
        # Every cut of a library is read as far as it goes or passed over.
        path = os.path.join(self.tmp, 'libc_user.so')
        cc(path, '#include <sys/random.h>\n'
                 'long f(void *p) { return getrandom(p, 1, 0); }\n')
        with open(path, 'rb') as f:
            data = f.read()
        whole = elf.newest_glibc([('libc_user.so', data)])
        self.assertEqual(whole, ((2, 25), 'libc_user.so'))
        for n in range(0, len(data), 5):
            got = elf.newest_glibc([('cut', data[:n])])
            self.assertIn(got, (None, (whole[0], 'cut')), n)

    def test_loader_cache_as_ldconfig_lists_it(self):
        out = subprocess.Popen(['/sbin/ldconfig', '-p'], stdout=subprocess.PIPE).communicate()[0]
        listed = {}
        for line in out.splitlines()[1:]:
            m = re.match(r'\s+(\S+) \(([^)]*)\) => (\S+)$', line)
            if m and m.group(2).startswith('libc6') and 'hwcap' not in m.group(2):
                listed.setdefault(m.group(1), []).append(m.group(3))
        self.assertGreater(len(listed), 10)
        self.assertEqual(elf.read_cache(), listed)


FAKE_STRIP = '''#!/bin/sh
echo "$#" >> %s
exec %s "$@"
'''


class StripTests(Fixture):
    """One strip process strips every library of a build that the cache
    does not hold; its result is strip's on each file alone, without
    search paths; a file strip
    refuses is stored as it is, with a warning."""

    @classmethod
    def prepare(cls):
        cls.log = os.path.join(cls.tmp, 'strip.log')
        tools = os.path.join(cls.tmp, 'tools')
        real = subprocess.check_output(['sh', '-c', 'command -v strip']).strip()
        write(os.path.join(tools, 'strip'), FAKE_STRIP % (cls.log, real), 0o755)
        cls.path = tools + os.pathsep + os.environ['PATH']
        cls.files = interpreter_binaries()[:8]
        cls.expected = {}
        for i, path in enumerate(cls.files):
            out = os.path.join(cls.tmp, 'expected-%d' % i)
            subprocess.check_call([real, collect.STRIP_OPTION, '-o', out, path])
            with open(out, 'rb') as f:
                cls.expected[path] = elf.without_search_paths(f.read(), path)
        cls.bogus = os.path.join(cls.tmp, 'bogus.so')
        with open(cls.bogus, 'wb') as f:
            f.write('\x7fELF not really')

    def strip(self, files, cache):
        if os.path.exists(self.log):
            os.unlink(self.log)
        scratch = os.path.join(self.tmp, 'scratch')
        os.mkdir(scratch)
        saved = os.environ['PATH']
        os.environ['PATH'] = self.path
        try:
            got = collect.binaries(files, True, scratch, cache)
        finally:
            os.environ['PATH'] = saved
            left = os.listdir(scratch)
            os.rmdir(scratch)
        self.assertEqual(left, [])
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [int(n) for n in f.read().split()]
        return got, calls

    def test_one_process_for_all(self):
        got, calls = self.strip(self.files, buildcache.Cache())
        self.assertEqual(calls, [1 + len(self.files)])
        self.assertEqual(got, self.expected)

    def test_cache_holds_stripped_files(self):
        cache = buildcache.Cache(os.path.join(self.tmp, 'cache'))
        self.assertEqual(self.strip(self.files[:3], cache), (
            dict((p, self.expected[p]) for p in self.files[:3]), [4]))
        self.assertEqual(self.strip(self.files, cache), (self.expected, [1 + len(self.files) - 3]))
        self.assertEqual(self.strip(self.files, cache), (self.expected, []))

    def test_refused_file_stored_as_it_is(self):
        stderr = sys.stderr
        sys.stderr = log = open(os.path.join(self.tmp, 'stderr'), 'w+')
        try:
            got, calls = self.strip([self.bogus] + self.files[:2], buildcache.Cache())
        finally:
            sys.stderr = stderr
        log.seek(0)
        self.assertEqual(log.read(), 'zotpack: warning: cannot strip %s; stored as it is\n'
                         % self.bogus)
        self.assertEqual(calls, [4, 2, 2, 2])  # all at once, then each alone
        expected = dict((p, self.expected[p]) for p in self.files[:2])
        expected[self.bogus] = '\x7fELF not really'
        self.assertEqual(got, expected)


class LauncherCopyTests(Fixture):
    """The program is a copy of the launcher stripped (strip's own
    result), or the launcher as it is with --no-strip, and the
    package after it."""

    def test_launcher_copy(self):
        write(os.path.join(self.tmp, 'hi.py'), 'print "hi"\n')
        launcher = os.path.join(BUILD_DIR, 'zotrun')
        stripped = os.path.join(self.tmp, 'zotrun-stripped')
        subprocess.check_call(['strip', collect.STRIP_OPTION, '-o', stripped, launcher])
        for options, copy in (([], stripped), (['--no-strip'], launcher)):
            out = 'out%d' % len(options)
            self.assertEqual(self.zotpack(*(['-q', '-o', out] + options + ['hi.py'])),
                             (0, '', ''))
            with open(copy, 'rb') as f:
                expected = f.read()
            with open(os.path.join(self.tmp, out), 'rb') as f:
                got = f.read()
            self.assertTrue(got.startswith(expected), options)
            self.assertEqual(run([os.path.join(self.tmp, out)], self.tmp), (0, 'hi\n', ''))


class CacheEntryTests(unittest.TestCase):
    """An entry is read back as written; a damaged one is never used, and
    the next build writes it anew."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='zotpack-cache-test-')

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def entry_path(self, cache):
        paths = []
        for root, dirs, files in os.walk(cache.root):
            paths += [os.path.join(root, f) for f in files]
        self.assertEqual(len(paths), 1)
        return paths[0]

    def test_damaged_entries_are_computed_again(self):
        payload = 'compiled bytes ' * 100
        recorded = binascii.unhexlify(buildcache.key('code', 'a'))
        header = buildcache.HEADER.pack(buildcache.MAGIC, len(payload),
                                        zlib.crc32(payload) & 0xffffffff, recorded)
        damages = [
            ('empty', ''),
            ('truncated header', header[:10]),
            ('truncated payload', header + payload[:-1]),
            ('longer', header + payload + 'x'),
            ('wrong magic', 'ZOTBC01\n' + header[8:] + payload),
            ('another key', header[:-1] + chr(ord(header[-1]) ^ 1) + payload),
            ('a flipped byte', header + payload[:50] + chr(ord(payload[50]) ^ 1) + payload[51:]),
            ('wrong length', buildcache.HEADER.pack(
                buildcache.MAGIC, len(payload) + 1, zlib.crc32(payload) & 0xffffffff,
                recorded) + payload),
        ]
        for what, damaged in damages:
            cache = buildcache.Cache(os.path.join(self.tmp, what))
            calls = []

            def compute():
                calls.append(1)
                return payload
            self.assertEqual(cache.through('code', ('a',), compute), payload)
            path = self.entry_path(cache)
            with open(path, 'rb') as f:
                self.assertEqual(f.read(), header + payload, what)
            self.assertEqual(cache.through('code', ('a',), compute), payload)
            self.assertEqual(len(calls), 1, what)
            with open(path, 'wb') as f:
                f.write(damaged)
            self.assertEqual(cache.through('code', ('a',), compute), payload, what)
            self.assertEqual(len(calls), 2, what)
            with open(path, 'rb') as f:
                self.assertEqual(f.read(), header + payload, what)
            self.assertEqual(os.listdir(os.path.dirname(path)), [os.path.basename(path)])

    def test_an_entry_under_another_name_is_a_miss(self):
        # A copied or renamed entry, whole and with its checksum right,
        # never stands for another key's result.
        cache = buildcache.Cache(os.path.join(self.tmp, 'moved'))
        cache.through('code', ('a',), lambda: 'result of a')
        src = self.entry_path(cache)
        dst = cache.path('code', buildcache.key('code', 'b'))
        os.makedirs(os.path.dirname(dst))
        shutil.copy(src, dst)
        self.assertEqual(cache.through('code', ('b',), lambda: 'result of b'), 'result of b')
        self.assertEqual(cache.misses, 2)

    def test_a_changed_tool_source_changes_every_key(self):
        # target.py decides what the finder's entries hold without being
        # the finder's own source: a tool whose target.py changed takes
        # none of the older tool's entries.
        copy = os.path.join(self.tmp, 'tool')
        shutil.copytree(os.path.join(zotkit.TOOL_DIR, 'zotpack'), os.path.join(copy, 'zotpack'),
                        ignore=shutil.ignore_patterns('*.pyc', '__pycache__'))
        show = ('import sys; sys.path.insert(0, %r); from zotpack import buildcache; '
                'sys.stdout.write(buildcache.key("finder", "x"))' % copy)

        def finder_key():
            return subprocess.check_output([sys.executable, '-c', show])
        before = finder_key()
        self.assertEqual(finder_key(), before)
        with open(os.path.join(copy, 'zotpack', 'target.py'), 'a') as f:
            f.write('\n# changed\n')
        self.assertNotEqual(finder_key(), before)

    def test_keys_tell_parts_apart(self):
        self.assertNotEqual(buildcache.key('ab', 'c'), buildcache.key('a', 'bc'))
        self.assertNotEqual(buildcache.key('a'), buildcache.key('a', ''))
        self.assertEqual(buildcache.key('a', 'b'), buildcache.key('a', 'b'))

    def test_location(self):
        cases = [
            ({'XDG_CACHE_HOME': '/x/cache', 'HOME': '/h'}, '/x/cache/zotpack/build'),
            ({'XDG_CACHE_HOME': 'relative', 'HOME': '/h'}, '/h/.cache/zotpack/build'),
            ({'XDG_CACHE_HOME': '', 'HOME': '/h'}, '/h/.cache/zotpack/build'),
            ({'HOME': '/h'}, '/h/.cache/zotpack/build'),
        ]
        for environ, expected in cases:
            self.assertEqual(buildcache.location(environ), expected, environ)


def scan(code):
    """What the standard module finder's scan of `code` and the code
    objects in it yields."""
    events = list(modulefinder.ModuleFinder.scan_opcodes_25.im_func(None, code))
    for c in code.co_consts:
        if isinstance(c, types.CodeType):
            events += scan(c)
    return events


class FinderReadTests(unittest.TestCase):
    """The finder reads a module without its syntax tree when the source
    cannot hold a main block, a self-test or an importing call: what it
    gets is what the syntax tree gives, for every module of the standard
    library, and the code it hands the archive is the build's; its scan
    yields what the standard module finder's yields."""

    def test_standard_library(self):
        stdlib = os.path.join(PREFIX, 'lib', 'python2.7')
        paths = [os.path.join(stdlib, f) for f in sorted(os.listdir(stdlib)) if f.endswith('.py')]
        for d in ('lib2to3', 'json', 'email', 'xml/dom'):
            paths += [os.path.join(stdlib, d, f)
                      for f in sorted(os.listdir(os.path.join(stdlib, d))) if f.endswith('.py')]
        sources = []
        for path in paths:
            with open(path, 'rU') as f:
                sources.append((path, os.path.relpath(path, stdlib), f.read()))
        # Each of these needs its syntax tree; the standard library has
        # no module holding a self-test or a literal import alone.
        sources += [('/src/%s.py' % name, '%s.py' % name, text) for name, text in (
            ('selftest', 'x = 1\ndef _test():\n    import doctest\n'),
            ('dunder', "m = __import__('json')\n"),
            ('importlib', "import importlib\nm = importlib.import_module('xml.dom')\n"),
            ('fresh', "from test.test_support import import_fresh_module as f\n"
                      "m = import_fresh_module('heapq')\n"),
            ('guard', "import os\nif '__main__' == __name__:\n    import pdb\n"),
            ('plain', 'import os\nfrom . import sibling\n'))]
        fast = 0
        for path, rel, source in sources:
            try:
                tree = ast.parse(source + '\n', path)
            except SyntaxError:
                continue  # (lib2to3's test data); compared in the collect tests
            tree.body = [n for n in tree.body
                         if not finder.is_main_guard(n) and not finder.is_self_test(n)]
            expected = (finder.code_events(compile(tree, path, 'exec')),
                        finder.literal_imports(tree))
            code = compile(source, rel, 'exec', 0, True)
            self.assertEqual(finder.code_events(code), scan(code), rel)
            events, literals, archived = finder.read_module(source, path, rel)
            self.assertEqual((events, literals), expected, rel)
            if archived is not None:
                fast += 1
                self.assertEqual(archived, marshal.dumps(compile(source, rel, 'exec', 0, True)),
                                 rel)
        self.assertGreater(fast, len(sources) // 2)


PROGRAM = '''
    import json
    import sqlite3
    import helper
    print json.dumps(helper.VALUE), sqlite3.sqlite_version_info > (3,)
'''


class BuildCacheTests(Fixture):
    """An output is the same bytes built with a cold cache, a warm one and
    none; a changed input is never served from the cache; the cache is
    private to the user, and --clear-build-cache removes it."""

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'app.py'), PROGRAM)
        write(os.path.join(cls.tmp, 'helper.py'), 'VALUE = [1, 2]\n'
              'if __name__ == "__main__":\n    import pdb\n')

    def build(self, out, *opts, **kw):
        env = kw.get('env')
        status, stdout, err = zotkit.zotpack(['-q', '-o', out] + list(opts) + ['app.py'],
                                             self.tmp, env)
        self.assertEqual((status, stdout, err), (0, '', kw.get('err', '')), out)
        with open(os.path.join(self.tmp, out), 'rb') as f:
            return f.read()

    def entries(self, home):
        found = []
        for root, dirs, files in os.walk(os.path.join(home, 'zotpack', 'build')):
            found += [os.path.join(root, f) for f in files]
        return sorted(found)

    def test_same_bytes_with_and_without_the_cache(self):
        for i, opts in enumerate(([], ['--no-compress', '--no-strip'], ['--option', 'O'])):
            home = os.path.join(self.tmp, 'home%d' % i)
            env = {'XDG_CACHE_HOME': home}
            cold = self.build('cold%d/app' % i, *opts, env=env)
            self.assertNotEqual(self.entries(home), [], opts)
            warm = self.build('warm%d/app' % i, *opts, env=env)
            none = self.build('none%d/app' % i, '--no-build-cache', *opts,
                              env={'XDG_CACHE_HOME': os.path.join(self.tmp, 'unused')})
            self.assertFalse(os.path.exists(os.path.join(self.tmp, 'unused')))
            self.assertTrue(cold == warm == none, opts)
            status, out, err = self.run_frozen(os.path.join(self.tmp, 'warm%d/app' % i))
            self.assertEqual((status, out, err), self.run_plain(os.path.join(self.tmp, 'app.py')))
            self.assertFalse([e for e in self.entries(home) if '.tmp-' in e])

    def test_changed_input_is_built_anew(self):
        home = os.path.join(self.tmp, 'changes')
        env = {'XDG_CACHE_HOME': home}
        helper = os.path.join(self.tmp, 'helper.py')
        with open(helper) as f:
            original = f.read()
        try:
            self.build('before/app', env=env)
            write(helper, 'VALUE = [3]\nimport decimal\n')
            changed = self.build('after/app', env=env)
            self.assertEqual(changed, self.build('after-none/app', '--no-build-cache'))
            self.assertEqual(self.run_frozen(os.path.join(self.tmp, 'after/app'))[:2],
                             (0, '[3] True\n'))
        finally:
            write(helper, original)

    def test_damaged_entries_are_not_used(self):
        home = os.path.join(self.tmp, 'damage')
        env = {'XDG_CACHE_HOME': home}
        good = self.build('good/app', env=env)
        entries = self.entries(home)
        for i, path in enumerate(entries):
            with open(path, 'r+b') as f:
                data = f.read()
                f.seek(0)
                if i % 2:
                    f.truncate(len(data) // 2)
                else:
                    f.seek(len(data) - 1)
                    f.write(chr(ord(data[-1]) ^ 0x40))
        self.assertEqual(self.build('damaged/app', env=env), good)
        cache = buildcache.Cache(os.path.join(home, 'zotpack', 'build'))
        for path in entries:
            rel = os.path.relpath(path, os.path.join(cache.root, buildcache.FORMAT))
            ns, k = rel.split(os.sep)[0], ''.join(rel.split(os.sep)[1:])
            self.assertIsNotNone(cache.get(ns, k), rel)

    def test_private_directory(self):
        home = os.path.join(self.tmp, 'private')
        self.build('private/app', env={'XDG_CACHE_HOME': home})
        for d in (os.path.join(home, 'zotpack'), os.path.join(home, 'zotpack', 'build')):
            self.assertEqual(stat.S_IMODE(os.lstat(d).st_mode), 0o700, d)
        home = os.path.join(self.tmp, 'home')
        os.mkdir(home)
        self.build('fallback/app', env={'XDG_CACHE_HOME': 'relative', 'HOME': home})
        self.assertNotEqual(self.entries(os.path.join(home, '.cache')), [])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, 'relative')))

    def test_unfit_directory_is_not_used(self):
        good = self.build('reference/app', '--no-build-cache')
        elsewhere = os.path.join(self.tmp, 'someone-elses')
        os.mkdir(elsewhere, 0o700)
        cases = [
            ('open', lambda d: (os.makedirs(d), os.chmod(d, 0o755)),
             'it is open to other users (mode 0755)'),
            ('link', lambda d: (os.makedirs(os.path.dirname(d)), os.symlink(elsewhere, d)),
             'it is a symbolic link'),
            ('file', lambda d: (os.makedirs(os.path.dirname(d)), write(d, '')),
             'it is not a directory'),
        ]
        for name, make, why in cases:
            home = os.path.join(self.tmp, 'unfit-' + name)
            root = os.path.join(home, 'zotpack', 'build')
            make(root)
            err = 'zotpack: warning: build cache %s not used: %s\n' % (root, why)
            self.assertEqual(self.build('unfit-%s/app' % name, env={'XDG_CACHE_HOME': home},
                                        err=err), good, name)
            self.assertEqual(os.listdir(elsewhere), [])

    def test_a_cache_within_another_users_reach_is_not_used(self):
        # Whoever may rename a directory above the cache could swap its
        # entries during a build: the cache below such a directory is not
        # used, and the build says why.
        good = self.build('reference2/app', '--no-build-cache')
        os.chmod(self.tmp, 0o755)
        with zotkit.OtherUser() as (uid, gid):
            cases = [
                ('theirs', 0o755, True, 'belongs to another user'),
                ('sticky-theirs', 0o1777, True, 'belongs to another user'),
                ('open', 0o777, False, 'may be written by other users'),
                ('sticky-roots', 0o1777, False, None),
            ]
            for name, mode, theirs, why in cases:
                shared = os.path.join(self.tmp, 'shared-' + name)
                os.mkdir(shared)
                os.chmod(shared, mode)
                if theirs:
                    os.chown(shared, uid, gid)
                home = os.path.join(shared, 'mine')
                os.mkdir(home, 0o700)
                root = os.path.join(home, 'zotpack', 'build')
                err = '' if why is None else (
                    'zotpack: warning: build cache %s not used: %s %s\n'
                    % (root, os.path.realpath(shared), why))
                self.assertEqual(self.build('within-%s/app' % name, env={'XDG_CACHE_HOME': home},
                                            err=err), good, name)
                self.assertEqual(self.entries(home) != [], why is None, name)

    def test_clear(self):
        home = os.path.join(self.tmp, 'clear')
        root = os.path.join(home, 'zotpack', 'build')
        env = {'XDG_CACHE_HOME': home}
        self.build('clear/app', env=env)
        self.assertTrue(os.path.isdir(root))
        cases = [
            ('zotpack: removed the build cache %s\n' % root),
            ('zotpack: no build cache at %s\n' % root),
        ]
        for expected in cases:
            self.assertEqual(zotkit.zotpack(['--clear-build-cache'], self.tmp, env),
                             (0, expected, ''))
            self.assertEqual(os.listdir(os.path.join(home, 'zotpack')), [])


if __name__ == '__main__':
    zotkit.main()
