# Tests of damaged module archives, run under Python 2.7 and 3.x alike:
# `zotpack_damage_test.py GROUP` runs a group.
#
# ChecksumTests compares the start-up module's crc32 and inflate with
# zlib's (the 2.7 build of _zotinit under 2.7, the 3.x one under 3.x).
# EveryByteTests derives bad archives from good ones that the tool's own
# writer wrote, in every storage form and both formats (the groups of
# today's, and the older one whose items are stored one by one, written
# here as the tool used to write it, which the importer still reads):
# every truncation and every byte changed, each read by the importer in
# this process, each with the exact "Damaged package" message, and what is
# intact still reads as written. The importer's code is the same under
# every version: the loops run under one interpreter. DamageCaseTests holds
# what is read differently under 2.7 and 3.x (str and bytes, marshal,
# zlib's messages): archives with valid checksums around bad contents, a
# byte changed in each part of an archive, damage reaching a program as
# damage and not as a missing module, a file cut short after it was opened,
# a start-up module that does not load, an archive another interpreter
# version wrote. DamagedProgramTests freezes one program with --no-compress,
# changes bytes of the module archive, the start-up modules and the script
# inside the package file, and runs it with the interpreter installation
# hidden.
import marshal
import os
import pkgutil
import re
import sys
import unittest
import zlib
from itertools import product

import zotkit
from zotkit import (AFTER, BEFORE, PY3, ArchiveFixture, Fixture, Package, archive_items,
                    compiled, load_start_up_module, package_file, storers, v2_archive, write)
from zotpack.archive import checked, crc32, module_archive, record
from zotpack.runtime import _zotimport
from zotpack.runtime._zotimport import (CHECKSUM, HEADER, MAGIC, MAGIC2, DamagedPackage,
                                        header_length)
from zotpack.storage import Storer

WRITERS = (('groups', module_archive), ('one by one', v2_archive))
# Run by another interpreter: writes to argv[2] an archive of the module
# zrt_alpha compiled by that interpreter, with the tool (argv[1]) it runs.
OTHER_WRITER = '''
import marshal, sys
sys.path.insert(0, sys.argv[1])
from zotpack.archive import module_archive
from zotpack.storage import Storer
code = marshal.dumps(compile('VALUE = 1\\n', 'zrt_alpha.py', 'exec'))
with open(sys.argv[2], 'wb') as f:
    f.write(module_archive([('m', 'zrt_alpha', code)], Storer(True)))
'''
# What zlib says of a stream that does not inflate.
ZLIB_ERROR = 'Error -3 while decompressing data: ' if PY3 else 'Error -3 while decompressing: '


def flipped(data, at, mask):
    """`data` with the byte at `at` XORed with `mask`."""
    return data[:at] + bytes(bytearray([bytearray(data[at:at + 1])[0] ^ mask])) + data[at + 1:]


def records_of(archive):
    return (list(archive.modules.values()) + list(archive.data.values())
            + list(archive.scripts.values()))


def units(archive):
    """The stored units of an opened archive, by position: (position,
    stored length, names of the items they hold)."""
    records = records_of(archive)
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
    for everything else. On 3.x they take bytes and nothing else."""

    def test_inflate_takes_only_one_whole_stream_of_its_size(self):
        inflate = load_start_up_module().inflate
        data = bytes(bytearray((i * i + 7 * i) % 251 for i in range(50000)))
        for level in (0, 1, 6, 9):
            stream = zlib.compress(data, level)
            self.assertEqual(inflate(stream, len(data)), data, level)
            if not PY3:
                self.assertEqual(inflate(buffer(stream), len(data)), data, level)  # noqa: F821
        stream = zlib.compress(data, 6)
        self.assertEqual(inflate(zlib.compress(b''), 0), b'')
        refused = [stream[:n] for n in range(0, len(stream), 97)] + [
            stream + b'\0', flipped(stream, len(stream) - 1, 1),  # trailing byte, bad Adler-32
            stream[:2] + b'\xff' + stream[3:],  # damaged block header
        ]
        for bad in refused:
            self.assertIsNone(inflate(bad, len(data)), len(bad))
        for size in (0, len(data) - 1, len(data) + 1):
            self.assertIsNone(inflate(stream, size), size)
        # A raw deflate stream or a gzip member is not a zlib stream.
        raw = zlib.compressobj(6, zlib.DEFLATED, -15)
        self.assertIsNone(inflate(raw.compress(data) + raw.flush(), len(data)))
        self.assertRaises(ValueError, inflate, stream, -1)
        for args in ((), (stream,), (stream, 'x'), (1, 2)) + (
                (('text', 3), (bytearray(stream), len(data))) if PY3 else ()):
            self.assertRaises(TypeError, inflate, *args)

    def test_crc32_agrees_with_zlib(self):
        crc = load_start_up_module().crc32
        # The standard check value.
        self.assertEqual(crc(b'123456789'), 0xcbf43926)
        data = bytes(bytearray((i * 151 + 7) % 256 for i in range(70001)))
        # Lengths around the eight-byte steps; one long enough to be
        # computed without the interpreter lock.
        for n in list(range(0, 41)) + [1000, 65537, len(data)]:
            for value in (0, 1, 0x7fffffff, 0xffffffff, zlib.crc32(b'x') & 0xffffffff):
                got = crc(data[:n], value)
                self.assertEqual(got, zlib.crc32(data[:n], value) & 0xffffffff, (n, value))
                self.assertIs(type(got), int)
            self.assertEqual(crc(data[:n]), crc(data[:n], 0))
            # Continued from a prefix's value, at every alignment.
            for cut in range(min(n, 9)):
                self.assertEqual(crc(data[cut:n], crc(data[:cut])), crc(data[:n]), (n, cut))
        if not PY3:
            self.assertEqual(crc(buffer(data, 3, 20)), crc(data[3:23]))  # noqa: F821
        for args in ((), (1,), (b'x', b'y'), (b'x', 0, 0)) + (
                (('text',), (bytearray(b'x'),)) if PY3 else ()):
            self.assertRaises(TypeError, crc, *args)


class DamageFixture(ArchiveFixture):
    """Package files holding damaged archives, read by the importer."""

    longMessage = True

    def write_package(self, archive, after=b''):
        """Writes a package file holding `archive`; its sys.path item."""
        self.forget()
        return package_file(os.path.join(self.tmp, 'app'), archive, after)

    def damage(self, item):
        """The message of the DamagedPackage that opening `item` raises,
        or None."""
        try:
            _zotimport.ZotImporter(item)
        except DamagedPackage as e:
            return str(e)
        return None

    def read(self, item, rec):
        """An item's bytes, or the damage message reading it gives."""
        try:
            return _zotimport.ZotImporter(item).archive.read(rec)
        except DamagedPackage as e:
            return str(e)

    def expect(self, reason):
        return 'Damaged package %s/app: %s' % (self.tmp, reason)

    def bytes_changed(self, form, storer, format, writer, positions=None):
        """Changes every byte of an archive (or those at `positions`, or
        'sample': the first and last of each part), reading each result:
        the magic, the header and the index refuse the archive; a byte of
        a stored unit damages that unit's items alone."""
        good = writer(archive_items(), storer, **({'group_size': 300} if writer is
                                                  module_archive else {}))
        item = self.write_package(good, AFTER)
        archive = _zotimport.ZotImporter(item).archive
        records = records_of(archive)
        contents = dict((rec, self.read(item, rec)) for rec in records)
        index = archive.end
        head = header_length(good[:len(MAGIC)])
        # The units (checksum, stored bytes) fill the space between the
        # header and the index; in groups, several of them.
        stored = units(archive)
        self.assertEqual([u[0] for u in stored] + [index],
                         [head] + [pos + CHECKSUM + size for pos, size, _ in stored])
        self.assertTrue(writer is v2_archive or 1 < len(stored) < len(records), format)
        where = {}
        for pos, size, names in stored:
            for n in range(pos, pos + CHECKSUM + size):
                where[n] = names
        if positions is None:
            positions = range(len(good))
        elif positions == 'sample':
            positions = [0, len(MAGIC) - 1, len(MAGIC), head - 1, index, len(good) - 1]
            for pos, size, _ in stored:
                positions += [pos, pos + CHECKSUM - 1, pos + CHECKSUM, pos + CHECKSUM + size - 1]
        case = (form, format)
        for n in positions:
            item = self.write_package(flipped(good, n, 0x5a), AFTER)
            message = self.damage(item)
            if n < len(MAGIC):
                self.assertEqual(message, self.expect('no module archive at offset %d'
                                                      % len(BEFORE)), case + (n,))
            elif n < head:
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


class EveryByteTests(DamageFixture):
    """Every truncation and every byte changed, in every storage form and
    both formats."""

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
            self.bytes_changed(form, storer, format, writer)


class DamageCaseTests(DamageFixture):
    """What 2.7 and 3.x read differently: the parts of an archive, the
    fields of its index, the contents of its items."""

    def test_a_byte_changed_in_each_part(self):
        for (form, storer), (format, writer) in product(storers(), WRITERS):
            self.bytes_changed(form, storer, format, writer, 'sample')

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
            sys.path.insert(0, self.write_package(flipped(good, at, 1), AFTER))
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

    def built(self, index, data=b'', index_form=0, index_pos=None, magic=MAGIC):
        """An archive with valid checksums: the stored unit `data` after the
        header, then the index `index` (an object, or its bytes)."""
        if not isinstance(index, bytes):
            index = marshal.dumps(index, 0)
        body = checked(data) if data else b''
        pos = header_length(magic) + len(body) if index_pos is None else index_pos
        head = _zotimport.header((pos, len(index), len(index), index_form), crc32, magic)
        return head + body + checked(index)

    @staticmethod
    def one(magic, data, kind='m', name='zrt_alpha', position=None, stored=None,
            length=None, form=0, group=0, offset=0):
        """The index of an archive of one item, the stored unit `data`."""
        position = header_length(magic) if position is None else position
        stored = len(data) if stored is None else stored
        length = len(data) if length is None else length
        if magic == MAGIC2:
            return ((kind, name, position, stored, length, form),)
        return (((position, stored, length, form),),
                (record(kind=kind, name=name, group=group, offset=offset, length=length),))

    def test_valid_checksums_around_bad_contents(self):
        code = compiled('VALUE = 1\n', 'zrt_alpha.py')
        deflated = zlib.compress(code)
        body = b'b' * 10
        # A name of the other string type than the interpreter's str, and
        # on 2.7 a number of the other integer type: names and numbers of
        # the wrong type break the index.
        other_name = b'zrt_alpha' if PY3 else u'zrt_alpha'
        unit = lambda magic, **fields: self.one(magic, body, **fields)  # noqa: E731
        for magic in (MAGIC, MAGIC2):
            head = header_length(magic)
            longs = () if PY3 else (long(head), long(0))  # noqa: F821

            def item_damage(data, **fields):
                """The message reading the one item `data` gives."""
                item = self.write_package(self.built(self.one(magic, data, **fields), data,
                                                     magic=magic))
                try:
                    _zotimport.ZotImporter(item).load_module('zrt_alpha')
                except DamagedPackage as e:
                    return str(e)
                return None

            self.assertIsNone(item_damage(code))
            self.assertIsNone(item_damage(deflated, form=1, length=len(code)))
            for data, fields, reason in (
                    (code, dict(form=7), 'has an unknown storage form 7'),
                    (code, dict(length=len(code) + 1), 'has %d bytes, not %d'
                     % (len(code), len(code) + 1)),
                    (code, dict(form=1), 'cannot be inflated (%sincorrect header check)'
                     % ZLIB_ERROR),
                    (deflated + b'x', dict(form=1, length=len(code)),
                     'is not one whole zlib stream'),
                    (deflated[:-4], dict(form=1, length=len(code)),
                     'is not one whole zlib stream'),
                    (flipped(deflated, len(deflated) - 1, 1), dict(form=1, length=len(code)),
                     'cannot be inflated (%sincorrect data check)' % ZLIB_ERROR),
                    (b'k' * 31, dict(form=2), 'is shorter than its key' if 'AES' in sys.modules
                     else 'needs the cipher module AES'),
                    (b'not marshal data', {}, 'is not a code object'),
                    (marshal.dumps(42), {}, 'is not a code object'),
                    (code, dict(kind='e'), 'malformed'),
                    (marshal.dumps(('SyntaxError', 'm', 'f.py', 1)), dict(kind='e'), 'malformed'),
                    (marshal.dumps('SyntaxError'), dict(kind='e'), 'malformed')):
                self.assertEqual(item_damage(data, **fields),
                                 self.expect('module archive item zrt_alpha ' + reason),
                                 (magic, data[:20], fields))
            # Indexes that break the format: stored units outside the space
            # between the header and the index, fields of the wrong number
            # or type.
            malformed = self.expect('module archive index malformed')
            unit_fields = [unit(magic, position=head - 1), unit(magic, position=head + 1),
                           unit(magic, stored=-1), unit(magic, stored=11),
                           unit(magic, position=1 << 40), unit(magic, kind='q'),
                           unit(magic, kind=['m']), unit(magic, name=other_name),
                           unit(magic, form=-1)] + [unit(magic, position=n) for n in longs]
            if magic == MAGIC2:
                rec = unit(magic)[0]
                bad = [(rec[:-1],), (rec + (0,),), [rec], (rec, 'x'), (rec[:1],)]
            else:
                groups, (rec,) = unit(magic)
                bad = [unit(magic, group=1), unit(magic, group=-1), unit(magic, group=True),
                       unit(magic, offset=1), unit(magic, offset=-1), (groups, (rec[:4] + (11,),)),
                       unit(magic, length=-1), (groups, (rec[:-1],)), (groups, (rec + (0,),)),
                       (groups, [rec]), (groups, (rec, 'x')), ([groups[0]], (rec,)),
                       ((groups[0][:-1],), (rec,)), ((groups[0] + (0,),), (rec,)),
                       (groups, (rec,), ()), (groups,), [groups, (rec,)], (rec,)] + [
                    unit(magic, group=n) for n in longs[1:]]
            for index in unit_fields + bad:
                archive = self.built(index, body, magic=magic)
                self.assertEqual(self.damage(self.write_package(archive)), malformed,
                                 (magic, index))
            empty = () if magic == MAGIC2 else ((), ())
            for archive in (self.built(b'not marshal data', magic=magic),
                            self.built(marshal.dumps(42), magic=magic),
                            self.built(empty, index_pos=head - 1, magic=magic)):
                self.assertEqual(self.damage(self.write_package(archive)), malformed, magic)
            self.assertEqual(self.damage(self.write_package(self.built(empty, index_form=3,
                                                                       magic=magic))),
                             self.expect('module archive index has an unknown storage form 3'))
            self.assertIsNone(self.damage(self.write_package(self.built(empty, magic=magic))))
            self.assertIsNone(self.damage(self.write_package(self.built(unit(magic), body,
                                                                        magic=magic))))

    def test_archive_another_version_wrote(self):
        # Every other installed interpreter writes an archive of a module
        # of its own with the tool's writer: its checksums are intact, and
        # its code objects are no code of this interpreter's.
        for version, exe in sorted(zotkit.interpreters().items()):
            if version == sys.version_info[:2]:
                continue
            path = os.path.join(self.tmp, 'archive%d%d' % version)
            written = zotkit.run([exe, '-c', OTHER_WRITER, zotkit.TOOL_DIR, path])
            self.assertEqual(written[0], 0, written[2])
            with open(path, 'rb') as f:
                item = self.write_package(f.read())
            self.assertEqual(self.damage(item),
                             self.expect('module archive written for another Python version'),
                             version)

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
    print(json.dumps({'args': sys.argv[1:]}))
'''


class DamagedProgramTests(Fixture):
    """A program frozen without compression, its module archive damaged in
    the package file."""

    @classmethod
    def prepare(cls):
        write(os.path.join(cls.tmp, 'app.py'), APP)
        cls.freeze('-q', '--no-compress', '-o', 'dist/app', 'app.py')
        cls.exe = os.path.join(cls.tmp, 'dist', 'app')
        package = Package(cls.exe)
        z = [e for e in package.entries if e.type == 'z'][0]
        cls.start, cls.length = z.offset, z.stored  # the archive's offset and length
        load_start_up_module()
        archive = _zotimport.ModuleArchive(cls.exe, cls.start)
        os.close(archive.file.fd)
        cls.units = units(archive)
        cls.index = archive.end
        cls.good = package.data

    def damaged(self, at, name='bad'):
        """A copy of the program with the archive's byte `at` changed."""
        path = os.path.join(self.tmp, name)
        with open(path, 'wb') as f:
            f.write(flipped(self.good, self.start + at, 0x10))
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

    def test_start_up_modules_and_script_damaged(self):
        # The entries the launcher runs before the archive is read: a byte
        # changed anywhere in one ends the run with one message and 255,
        # before anything of the program runs (no traceback, no crash).
        package = Package(self.exe)
        ran = [e for e in package.entries if e.type in 'ms']
        self.assertEqual([e.name for e in ran], ['_zotimport', '_zotboot', 'app'])
        for e in ran:
            for at in (0, 9, e.stored // 2, e.stored - 5):
                path = os.path.join(self.tmp, 'entry')
                with open(path, 'wb') as f:
                    f.write(flipped(self.good, e.offset + at, 0x10))
                os.chmod(path, 0o755)
                status, out, err = self.run_frozen(path, ['x'])
                self.assertEqual((status, err), (255, ''), (e.name, at, out, err))
                said = r'Error -3 from inflate: [^\n]+\nError decompressing %s\n\Z' % e.name
                self.assertTrue(re.match(said, out), (e.name, at, out))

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
    zotkit.main()
