# Tests of how zotpack keeps packages small: `zotpack_size_test.py GROUP`
# runs a group.
#
# CompressorTests checks the compressor in this process: libdeflate's
# streams are zlib streams that zlib inflates, the same for the same bytes;
# without libdeflate the tool falls back on zlib; the build cache never
# serves one compressor's stream to another. OldArchiveTests freezes a
# program, rewrites its module archive in the older format (items stored
# one by one) inside the package, and runs it with the interpreter
# installation hidden, against the program under python2.7.
import os
import shutil
import tempfile
import unittest
import zlib

import zotkit
from zotkit import Fixture, Package, load_start_up_module, v2_archive, write
from zotpack import deflate
from zotpack.buildcache import Cache
from zotpack.package import package_bytes
from zotpack.runtime import _zotimport
from zotpack.storage import ZLIB, Storer

# Bytes that compress as code does: repeats at several distances.
SAMPLE = ''.join('%d:%s;' % (i % 97, 'abcdefgh'[i % 7:] * (i % 5)) for i in range(40000))


class CompressorTests(unittest.TestCase):
    """The compressor the tool finds, and its place in the build cache."""

    def setUp(self):
        self.saved = deflate.LIBDEFLATE

    def tearDown(self):
        deflate.LIBDEFLATE = self.saved

    def test_streams_are_zlib_streams_the_same_for_the_same_bytes(self):
        found = deflate.compressors()
        # The machine builds with libdeflate.
        self.assertEqual([(type(c), c.level) for c in found],
                         [(deflate.Libdeflate, level) for level in deflate.LIBDEFLATE_LEVELS])
        for c in found:
            self.assertRegexpMatches(c.identity,
                                     r'^libdeflate:/\S*libdeflate\.so[^:]*:\d+:\S+:%d$' % c.level)
            for data in (SAMPLE, '', 'x', os.urandom(70000)):
                stream = c.compress(data)
                self.assertEqual(zlib.decompress(stream), data)
                self.assertEqual(load_start_up_module().inflate(stream, len(data)), data)
                self.assertEqual(deflate.Libdeflate(c.level).compress(data), stream)
        # Each stronger than zlib at its level, the strong one than the
        # usual: the reasons they are used.
        sizes = [len(zlib.compress(SAMPLE, 6))] + [len(c.compress(SAMPLE)) for c in found]
        self.assertEqual(sorted(sizes, reverse=True), sizes)
        self.assertEqual(len(set(sizes)), 3, sizes)

    def test_zlib_without_libdeflate(self):
        deflate.LIBDEFLATE = 'libdeflate-absent.so.0'
        for found in deflate.compressors():
            self.assertIsInstance(found, deflate.Zlib)
            self.assertEqual(found.compress(SAMPLE), zlib.compress(SAMPLE, deflate.ZLIB_LEVEL))
            self.assertTrue(found.identity.startswith('zlib:%s:' % zlib.ZLIB_VERSION),
                            found.identity)

    def test_the_build_cache_keeps_each_compressors_streams_apart(self):
        root = tempfile.mkdtemp(prefix='zotpack-size-')
        try:
            seen = {}
            for absent, strong in [(a, s) for a in (False, True) for s in (False, True)] * 2:
                deflate.LIBDEFLATE = 'libdeflate-absent.so.0' if absent else self.saved
                reference = deflate.compressors()[strong].compress(SAMPLE)
                stored, form = Storer(True, cache=Cache(root)).store(SAMPLE, strong=strong)
                self.assertEqual((stored, form), (reference, ZLIB), (absent, strong))
                seen[absent, strong] = stored
            self.assertEqual(len(set(seen.values())), 3)  # zlib's are the same
        finally:
            shutil.rmtree(root)


APP = '''
    import json, sys
    from zrt_pkg import helper
    print json.dumps({'args': sys.argv[1:], 'value': helper.VALUE}), u'\\u00e9'.encode('utf-8')
    sys.exit(3)
'''


class OldArchiveTests(Fixture):
    """A package whose module archive is of the older format still runs."""

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'app.py'), APP)
        write(os.path.join(cls.tmp, 'zrt_pkg', '__init__.py'), '')
        write(os.path.join(cls.tmp, 'zrt_pkg', 'helper.py'), 'VALUE = [1, "two"]\n')
        cls.freeze('-q', '-o', 'dist/app', 'app.py')

    def test_package_with_items_stored_one_by_one(self):
        exe = os.path.join(self.tmp, 'dist', 'app')
        package = Package(exe)
        load_start_up_module()
        entries = []
        for e in package.entries:
            blob = package.data[e.offset:e.offset + e.stored]
            length = e.length
            if e.type == 'z':
                archive = _zotimport.ModuleArchive(exe, e.offset)
                os.close(archive.file.fd)
                self.assertFalse(archive.v2)
                items = [(rec[0], rec[1], archive.read(rec)) for table in
                         (archive.modules, archive.data, archive.scripts)
                         for rec in table.values()]
                blob = v2_archive(items, Storer(True))
                length = len(blob)
            entries.append((e.type, e.name, blob, length, e.form))
        old = os.path.join(self.tmp, 'old-app')
        with open(old, 'wb') as f:
            f.write(package.data[:package.start] + package_bytes(entries))
        os.chmod(old, 0o755)
        at = [e for e in Package(old).entries if e.type == 'z'][0].offset
        with open(old, 'rb') as f:
            f.seek(at)
            self.assertEqual(f.read(8), _zotimport.MAGIC2)
        plain = self.run_plain(os.path.join(self.tmp, 'app.py'), ['x'])
        self.assertEqual(plain[0], 3)
        self.assertEqual(self.run_frozen(old, ['x']), plain)
        self.assertEqual(self.run_frozen(exe, ['x']), plain)


if __name__ == '__main__':
    zotkit.main()
