# Tests of damaged module archives: `zotpack_damage_test.py GROUP` runs a
# group.
#
# ChecksumTests compares the start-up module's crc32 with zlib's.
# ArchiveDamageTests derives bad archives from good ones that the tool's own
# writer wrote, in every storage form (every truncation, every byte
# changed), and from archives built with valid checksums around bad
# contents, and reads them with the importer in this process: each gives
# the exact "Damaged package" message, and what is intact still reads as
# written. The same is done to archives of the older format, whose items
# are stored one by one (written here as the tool used to write them),
# which the importer still reads. DamagedProgramTests freezes one program with --no-compress,
# changes bytes of the module archive inside the package file, and runs it
# with the interpreter installation hidden.
import marshal
import os
from itertools import product
import pkgutil
import sys
import unittest
import zlib

from zotpack_test import Fixture, load_start_up_module, parse_package, write
from zotpack_runtime_test import AFTER, BEFORE, ArchiveFixture, archive_items, storers

sys.path.insert(0, os.environ['ZOT_TOOL_DIR'])
from zotpack.archive import checked, crc32, module_archive, read_at_startup, record  # noqa: E402
from zotpack.runtime import _zotimport  # noqa: E402
from zotpack.runtime._zotimport import (CHECKSUM, HEADER, MAGIC, MAGIC2,  # noqa: E402
                                        DamagedPackage)
from zotpack.storage import PLAIN, Storer  # noqa: E402


def v2_archive(items, storer):
    """A module archive of the older format, as the tool wrote it: each
    item stored alone, what start-up reads stored as it is unless
    encrypted."""
    body, records = [], []
    pos = HEADER
    for kind, name, data in items:
        if storer.aes is None and read_at_startup(kind, name):
            stored, form = data, PLAIN
        else:
            stored, form = storer.store(data, secret=True)
        records.append((kind, name, pos, len(stored), len(data), form))
        body.append(checked(stored))
        pos += len(body[-1])
    index = marshal.dumps(tuple(records), 0)
    stored, form = (index, PLAIN) if storer.aes is None else storer.store(index, secret=True)
    head = _zotimport.header((pos, len(stored), len(index), form), crc32, MAGIC2)
    return head + ''.join(body) + checked(stored)


WRITERS = (('groups', module_archive), ('one by one', v2_archive))


def units(archive):
    """The stored units of an opened archive, by position: (position,
    stored length, names of the items they hold)."""
    records = archive.modules.values() + archive.data.values() + archive.scripts.values()
    if archive.v2:
        return sorted((rec[2], rec[3], [rec[1]]) for rec in records)
    return sorted((pos, stored, sorted(rec[1] for rec in records if rec[2] == number))
                  for number, (pos, stored, _, _) in enumerate(archive.groups))


def unit_of(archive, name):
    """The stored unit holding the item `name`."""
    return [unit for unit in units(archive) if name in unit[2]][0]


class ChecksumTests(unittest.TestCase):
    """_zotinit.crc32 is zlib.crc32 masked to 32 bits; _zotinit.inflate
    gives zlib's bytes for one whole stream of the size given, and None
    for everything else."""

    def test_inflate_takes_only_one_whole_stream_of_its_size(self):
        inflate = load_start_up_module().inflate
        data = ''.join(chr((i * i + 7 * i) % 251) for i in range(50000))
        for level in (0, 1, 6, 9):
            stream = zlib.compress(data, level)
            self.assertEqual(inflate(stream, len(data)), data, level)
            self.assertEqual(inflate(buffer(stream), len(data)), data, level)
        stream = zlib.compress(data, 6)
        self.assertEqual(inflate(zlib.compress(''), 0), '')
        refused = [stream[:n] for n in range(0, len(stream), 97)] + [
            stream + '\0', stream[:-1] + chr(ord(stream[-1]) ^ 1),  # trailing byte, bad Adler-32
            zlib.compress(data, 6)[:2] + '\xff' + stream[3:],  # damaged block header
        ]
        for bad in refused:
            self.assertIsNone(inflate(bad, len(data)), len(bad))
        for size in (0, len(data) - 1, len(data) + 1):
            self.assertIsNone(inflate(stream, size), size)
        # A raw deflate stream or a gzip member is not a zlib stream.
        raw = zlib.compressobj(6, zlib.DEFLATED, -15)
        self.assertIsNone(inflate(raw.compress(data) + raw.flush(), len(data)))
        self.assertRaises(ValueError, inflate, stream, -1)
        for args in ((), (stream,), (stream, 'x'), (1, 2)):
            self.assertRaises(TypeError, inflate, *args)

    def test_crc32_agrees_with_zlib(self):
        crc = load_start_up_module().crc32
        # The standard check value.
        self.assertEqual(crc('123456789'), 0xcbf43926)
        data = ''.join(chr((i * 151 + 7) % 256) for i in range(70001))
        # Lengths around the eight-byte steps; one long enough to be
        # computed without the interpreter lock.
        for n in range(0, 41) + [1000, 65537, len(data)]:
            for value in (0, 1, 0x7fffffff, 0xffffffff, zlib.crc32('x')):
                got = crc(data[:n], value)
                self.assertEqual(got, zlib.crc32(data[:n], value) & 0xffffffff, (n, value))
                self.assertIs(type(got), int)
            self.assertEqual(crc(data[:n]), crc(data[:n], 0))
            # Continued from a prefix's value, at every alignment.
            for cut in range(min(n, 9)):
                self.assertEqual(crc(data[cut:n], crc(data[:cut])), crc(data[:n]), (n, cut))
        self.assertEqual(crc(buffer(data, 3, 20)), crc(data[3:23]))
        for args in ((), (1,), ('x', 'y'), ('x', 0, 0)):
            self.assertRaises(TypeError, crc, *args)


class ArchiveDamageTests(ArchiveFixture):
    """Damaged archives read by the importer."""

    longMessage = True

    def write_package(self, archive, after=''):
        """Writes a package file holding `archive`; its sys.path item."""
        self.forget()
        path = os.path.join(self.tmp, 'app')
        # Rewritten in place: truncating a file to nothing costs much more
        # on some file systems, and this is done thousands of times.
        with open(path, 'r+b' if os.path.exists(path) else 'wb') as f:
            f.write(BEFORE + archive + after)
            f.truncate()
        return '%s?%d' % (path, len(BEFORE))

    def damage(self, item):
        """The message of the DamagedPackage that opening `item` raises,
        or None."""
        try:
            _zotimport.ZotImporter(item)
        except DamagedPackage, e:
            return str(e)
        return None

    def expect(self, reason):
        return 'Damaged package %s/app: %s' % (self.tmp, reason)

    def test_every_truncation(self):
        for (form, storer), (format, writer) in product(storers(), WRITERS):
            good = writer(archive_items(), storer)
            self.assertIsNone(self.damage(self.write_package(good)), form)
            # The index lies at the end: every cut takes some of it.
            for n in range(len(good)):
                self.assertEqual(self.damage(self.write_package(good[:n])),
                                 self.expect('module archive truncated'), (form, format, n))

    def test_every_byte_changed(self):
        for (form, storer), (format, writer) in product(storers(), WRITERS):
            good = writer(archive_items(), storer, **({'group_size': 300} if writer is
                                                      module_archive else {}))
            item = self.write_package(good, AFTER)
            archive = _zotimport.ZotImporter(item).archive
            records = (archive.modules.values() + archive.data.values()
                       + archive.scripts.values())
            contents = dict((rec, self.read(item, rec)) for rec in records)
            index = archive.end
            # The units (checksum, stored bytes) fill the space between the
            # header and the index; in groups, several of them.
            stored = units(archive)
            self.assertEqual([u[0] for u in stored] + [index],
                             [HEADER] + [pos + CHECKSUM + size for pos, size, _ in stored])
            self.assertTrue(writer is v2_archive or 1 < len(stored) < len(records), format)
            where = {}
            for pos, size, names in stored:
                for n in range(pos, pos + CHECKSUM + size):
                    where[n] = names
            case = (form, format)
            for n in range(len(good)):
                bad = good[:n] + chr(ord(good[n]) ^ 0x5a) + good[n + 1:]
                item = self.write_package(bad, AFTER)
                message = self.damage(item)
                if n < len(MAGIC):
                    self.assertEqual(message, self.expect('no module archive at offset %d'
                                                          % len(BEFORE)), case + (n,))
                elif n < HEADER:
                    self.assertEqual(message, self.expect('module archive header fails its '
                                                          'checksum'), case + (n,))
                elif n >= index:
                    self.assertEqual(message, self.expect('module archive index fails its '
                                                          'checksum'), case + (n,))
                else:
                    # The items of that unit alone are damaged; the others
                    # read as written.
                    self.assertIsNone(message, case + (n,))
                    for rec in records:
                        got = self.read(item, rec)
                        if rec[1] in where[n]:
                            self.assertEqual(got, self.expect('module archive item %s fails '
                                                              'its checksum' % rec[1]),
                                             case + (n,))
                        else:
                            self.assertEqual(got, contents[rec], case + (n, rec))

    def read(self, item, rec):
        """An item's bytes, or the damage message reading it gives."""
        try:
            return _zotimport.ZotImporter(item).archive.read(rec)
        except DamagedPackage, e:
            return str(e)

    def test_damage_reaches_the_program_as_damage_not_as_a_missing_module(self):
        good = module_archive(archive_items(), Storer(True), group_size=1)
        item = self.write_package(good, AFTER)
        archive = _zotimport.ZotImporter(item).archive
        importer = lambda: _zotimport.ZotImporter(item)  # noqa: E731
        cases = (
            ('zrt_alpha', lambda: __import__('zrt_alpha')),
            ('zrt_pkg', lambda: __import__('zrt_pkg')),
            ('zrt_pkg.leaf', lambda: __import__('zrt_pkg.sub')),
            ('zrt_alpha', lambda: importer().get_code('zrt_alpha')),
            ('zrt_pkg/res.txt', lambda: pkgutil.get_data('zrt_pkg', 'res.txt')),
            ('main', lambda: importer().archive.script('main')),
            (None, lambda: __import__('zrt_alpha')),
        )
        for name, reach in cases:
            if name is None:
                at, what = HEADER - 1, 'header'
            else:
                pos, size, _ = unit_of(archive, name)
                at, what = pos + (CHECKSUM + size) // 2, 'item ' + name
            bad = good[:at] + chr(ord(good[at]) ^ 1) + good[at + 1:]
            sys.path.insert(0, self.write_package(bad, AFTER))
            with self.assertRaises(DamagedPackage) as cm:
                reach()
            self.assertEqual(str(cm.exception),
                             self.expect('module archive %s fails its checksum' % what))
            self.assertNotIsInstance(cm.exception, ImportError)
            self.forget()
        # A path that is no package file is not for this importer.
        for path, error in (('absent', "[Errno 2] No such file or directory: '%s/absent'"
                             % self.tmp),
                            ('work', 'not a regular file')):
            item = '%s/%s?%d' % (self.tmp, path, 1 << 20)
            with self.assertRaises(ImportError) as cm:
                _zotimport.ZotImporter(item)
            self.assertEqual(str(cm.exception), 'cannot read module archive %s: %s'
                             % (item, error))

    def test_file_cut_short_after_it_was_opened(self):
        good = module_archive(archive_items(), Storer(False), group_size=1)
        importer = _zotimport.ZotImporter(self.write_package(good))
        leaf = importer.archive.modules['zrt_pkg.leaf']
        pos, size, _ = unit_of(importer.archive, 'zrt_pkg.leaf')
        with open(self.tmp + '/app', 'r+b') as f:
            f.truncate(len(BEFORE) + pos + CHECKSUM + size - 1)
        self.assertEqual(importer.load_module('zrt_alpha').VALUE, 'alpha')
        with self.assertRaises(DamagedPackage) as cm:
            importer.archive.code(leaf)
        self.assertEqual(str(cm.exception), self.expect('module archive truncated'))

    def built(self, index, data='', index_form=0, index_pos=None, magic=MAGIC):
        """An archive with valid checksums: the stored unit `data` after the
        header, then the index `index` (an object, or its bytes)."""
        if not isinstance(index, str):
            index = marshal.dumps(index, 0)
        body = checked(data) if data else ''
        pos = HEADER + len(body) if index_pos is None else index_pos
        head = _zotimport.header((pos, len(index), len(index), index_form), crc32, magic)
        return head + body + checked(index)

    @staticmethod
    def one(magic, data, kind='m', name='zrt_alpha', position=HEADER, stored=None,
            length=None, form=0, group=0, offset=0):
        """The index of an archive of one item, the stored unit `data`."""
        stored = len(data) if stored is None else stored
        length = len(data) if length is None else length
        if magic == MAGIC2:
            return ((kind, name, position, stored, length, form),)
        return (((position, stored, length, form),),
                (record(kind=kind, name=name, group=group, offset=offset, length=length),))

    def test_valid_checksums_around_bad_contents(self):
        code = marshal.dumps(compile('VALUE = 1\n', 'zrt_alpha.py', 'exec'))
        deflated = zlib.compress(code)
        body = 'b' * 10
        unit = lambda magic, **fields: self.one(magic, body, **fields)  # noqa: E731
        for magic in (MAGIC, MAGIC2):
            def item_damage(data, **fields):
                """The message reading the one item `data` gives."""
                item = self.write_package(self.built(self.one(magic, data, **fields), data,
                                                     magic=magic))
                try:
                    _zotimport.ZotImporter(item).load_module('zrt_alpha')
                except DamagedPackage, e:
                    return str(e)
                return None

            self.assertIsNone(item_damage(code))
            self.assertIsNone(item_damage(deflated, form=1, length=len(code)))
            for data, fields, reason in (
                    (code, dict(form=7), 'has an unknown storage form 7'),
                    (code, dict(length=len(code) + 1), 'has %d bytes, not %d'
                     % (len(code), len(code) + 1)),
                    (code, dict(form=1), 'cannot be inflated (Error -3 while decompressing: '
                     'incorrect header check)'),
                    (deflated + 'x', dict(form=1, length=len(code)),
                     'is not one whole zlib stream'),
                    (deflated[:-4], dict(form=1, length=len(code)),
                     'is not one whole zlib stream'),
                    (deflated[:-1] + chr(ord(deflated[-1]) ^ 1), dict(form=1, length=len(code)),
                     'cannot be inflated (Error -3 while decompressing: incorrect data check)'),
                    ('k' * 31, dict(form=2), 'is shorter than its key'),
                    ('not marshal data', {}, 'is not a code object'),
                    (marshal.dumps(42), {}, 'is not a code object'),
                    (code, dict(kind='e'), 'malformed')):
                self.assertEqual(item_damage(data, **fields),
                                 self.expect('module archive item zrt_alpha ' + reason),
                                 (magic, data[:20], fields))
            # Indexes that break the format: stored units outside the space
            # between the header and the index, fields of the wrong number
            # or type.
            malformed = self.expect('module archive index malformed')
            unit_fields = [unit(magic, position=HEADER - 1), unit(magic, position=HEADER + 1),
                           unit(magic, stored=-1), unit(magic, stored=11),
                           unit(magic, position=1 << 40), unit(magic, position=2L ** 5),
                           unit(magic, kind='q'), unit(magic, kind=['m']),
                           unit(magic, name=u'zrt_alpha'), unit(magic, form=-1)]
            if magic == MAGIC2:
                rec = unit(magic)[0]
                bad = [(rec[:-1],), (rec + (0,),), [rec], (rec, 'x'), (rec[:1],)]
            else:
                groups, (rec,) = unit(magic)
                bad = [unit(magic, group=1), unit(magic, group=-1), unit(magic, group=0L),
                       unit(magic, offset=1), unit(magic, offset=-1), (groups, (rec[:4] + (11,),)),
                       unit(magic, length=-1), (groups, (rec[:-1],)), (groups, (rec + (0,),)),
                       (groups, [rec]), (groups, (rec, 'x')), ([groups[0]], (rec,)),
                       ((groups[0][:-1],), (rec,)), ((groups[0] + (0,),), (rec,)),
                       (groups, (rec,), ()), (groups,), [groups, (rec,)], (rec,)]
            for index in unit_fields + bad:
                archive = self.built(index, body, magic=magic)
                self.assertEqual(self.damage(self.write_package(archive)), malformed,
                                 (magic, index))
            empty = () if magic == MAGIC2 else ((), ())
            for archive in (self.built('not marshal data', magic=magic),
                            self.built(marshal.dumps(42), magic=magic),
                            self.built(empty, index_pos=HEADER - 1, magic=magic)):
                self.assertEqual(self.damage(self.write_package(archive)), malformed, magic)
            self.assertEqual(self.damage(self.write_package(self.built(empty, index_form=3,
                                                                       magic=magic))),
                             self.expect('module archive index has an unknown storage form 3'))
            self.assertIsNone(self.damage(self.write_package(self.built(empty, magic=magic))))
            self.assertIsNone(self.damage(self.write_package(self.built(unit(magic), body,
                                                                        magic=magic))))

    def test_start_up_module_that_does_not_load(self):
        item = self.write_package(module_archive(archive_items(), Storer(True)))
        saved = sys.modules.pop('_zotinit'), _zotimport.crc32
        _zotimport.crc32 = None
        try:
            message = self.damage(item)
        finally:
            sys.modules['_zotinit'], _zotimport.crc32 = saved
        self.assertEqual(message, self.expect(
            'the start-up module _zotinit does not load (%s/_zotinit.so: cannot open shared '
            'object file: No such file or directory)' % self.work))


APP = '''
    import json
    import sys
    print json.dumps({'args': sys.argv[1:]})
'''


class DamagedProgramTests(Fixture):
    """A program frozen without compression, its module archive damaged in
    the package file."""

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'app.py'), APP)
        cls.freeze('-q', '--no-compress', '-o', 'dist/app', 'app.py')
        cls.exe = os.path.join(cls.tmp, 'dist', 'app')
        z = [r for r in parse_package(cls.exe)[3] if r[0] == 'z']
        cls.start, cls.length = z[0][4], z[0][2]  # the archive's offset and length
        load_start_up_module()
        archive = _zotimport.ModuleArchive(cls.exe, cls.start)
        os.close(archive.file.fd)
        cls.units = units(archive)
        cls.index = archive.end
        with open(cls.exe, 'rb') as f:
            cls.good = f.read()

    def damaged(self, at, name='bad'):
        """A copy of the program with the archive's byte `at` changed."""
        path = os.path.join(self.tmp, name)
        at += self.start
        with open(path, 'wb') as f:
            f.write(self.good[:at] + chr(ord(self.good[at]) ^ 0x10) + self.good[at + 1:])
        os.chmod(path, 0o755)
        return path

    def reasons(self, at):
        """The damage a changed byte `at` of the archive may be reported
        as: a group's damage is found by the first import of one of its
        items."""
        if at < len(MAGIC):
            return ['no module archive at offset %d' % self.start]
        if at < HEADER:
            return ['module archive header fails its checksum']
        if at >= self.index:
            return ['module archive index fails its checksum']
        names = [u[2] for u in self.units if u[0] <= at < u[0] + CHECKSUM + u[1]][0]
        return ['module archive item %s fails its checksum' % name for name in names]

    def outcomes(self, exe, at):
        return [(255, '', 'Damaged package %s: %s\n' % (exe, reason)) for reason in
                self.reasons(at)]

    def test_damage_reported_in_one_line_with_status_255(self):
        plain = self.run_plain(os.path.join(self.tmp, 'app.py'), ['x'])
        self.assertEqual(plain, (0, '{"args": ["x"]}\n', ''))
        self.assertEqual(self.run_frozen(self.exe, ['x']), plain)
        # Imported before the script, by the script, and the script itself.
        middle = dict((name, pos + (CHECKSUM + size) // 2) for pos, size, names in self.units
                      for name in names)
        for at in (3, 9, HEADER - 1, self.index + 5, middle['encodings'],
                   middle['json.decoder'], middle['app']):
            exe = self.damaged(at)
            self.assertIn(self.run_frozen(exe, ['x']), self.outcomes(exe, at), at)

    def test_bytes_changed_across_the_archive(self):
        # A byte in every 1/40 of the archive: the program runs as written
        # (an item it does not import) or reports that item's damage.
        plain = self.run_plain(os.path.join(self.tmp, 'app.py'))
        outcomes = set()
        for at in range(11, self.length, self.length // 40):
            exe = self.damaged(at)
            got = self.run_frozen(exe)
            self.assertIn(got, [plain] + self.outcomes(exe, at), at)
            outcomes.add(got[0])
        self.assertEqual(outcomes, set([0, 255]))


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
