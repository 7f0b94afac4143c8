# The importer of zotpack's module archives, run inside a frozen program.
#
# A module archive is a 'z' entry left inside the package file. The launcher
# puts "PACKAGE?OFFSET" on sys.path, OFFSET being the archive's absolute
# file offset; the path hook installed here turns that item (and items
# "PACKAGE?OFFSET/a/b" that name a package's directory inside it) into an
# importer. Archive layout, every integer big-endian:
#
#   offset 0   8 bytes  magic "ZOTMODS1"
#   offset 8   4 bytes  index position, from the archive's start
#   offset 12  4 bytes  index stored length
#   offset 16  4 bytes  index length once decoded
#   offset 20  1 byte   index storage form
#   offset 21  3 bytes  zero
#   ...        item data, each item at its own position
#   index      marshal data of a tuple of records
#                (kind, name, position, stored length, decoded length, form)
#
# Kinds: 'm' a module, 'p' a package (the code of its __init__), both named
# by their dotted module name, holding marshal data of a code object; 'd' a
# data file named by its '/'-separated path below the work directory; 's' a
# script's code object, named like its 's' entry. Storage forms, as for
# package entries: 0 the bytes themselves, 1 a zlib stream, 2 a 32-byte key
# then an AES-256-CFB128 cipher text (zero IV) of a zlib stream.
#
# Only builtin modules are used here, because this module runs before
# anything of the standard library is importable: zlib and AES are
# extension modules that the launcher extracted into the work directory,
# imported on first need.
import imp
import marshal
import sys

MAGIC = 'ZOTMODS1'
HEADER = 24


def _be32(b):
    return (ord(b[0]) << 24) | (ord(b[1]) << 16) | (ord(b[2]) << 8) | ord(b[3])


def decode(blob, form, size):
    """The plain bytes of an item stored in `form`."""
    if form == 2:
        import AES
        cipher = AES.new(blob[:32], AES.MODE_CFB, '\0' * 16)
        blob = cipher.decrypt(blob[32:])
        form = 1
    if form == 1:
        import zlib
        blob = zlib.decompress(blob)
    if len(blob) != size:
        raise ImportError('module archive item has %d bytes, not %d' % (len(blob), size))
    return blob


class ModuleArchive(object):
    """The index of one archive; items are read one at a time."""

    def __init__(self, path, offset):
        self.path = path
        self.offset = offset
        f = open(path, 'rb')
        try:
            f.seek(offset)
            head = f.read(HEADER)
            if len(head) != HEADER or head[:8] != MAGIC:
                raise ImportError('no module archive at %s?%d' % (path, offset))
            pos, slen, ulen, form = (_be32(head[8:12]), _be32(head[12:16]),
                                     _be32(head[16:20]), ord(head[20]))
            f.seek(offset + pos)
            records = marshal.loads(decode(f.read(slen), form, ulen))
        finally:
            f.close()
        self.modules, self.data, self.scripts = {}, {}, {}
        table = {'m': self.modules, 'p': self.modules, 'd': self.data, 's': self.scripts}
        for rec in records:
            table[rec[0]][rec[1]] = rec

    def read(self, rec):
        f = open(self.path, 'rb')
        try:
            f.seek(self.offset + rec[2])
            blob = f.read(rec[3])
        finally:
            f.close()
        if len(blob) != rec[3]:
            raise ImportError('module archive %s?%d is truncated' % (self.path, self.offset))
        return decode(blob, rec[5], rec[4])

    def code(self, rec):
        return marshal.loads(self.read(rec))

    def script(self, name):
        return self.code(self.scripts[name])


_archives = {}  # (path, offset) -> ModuleArchive
workdir = None  # the work directory, set by the bootstrap
# Run-time fixes: module name -> names of _zotfixes functions to call with
# the module right after it runs; the bootstrap fills it from the stub.
fixes = {}


def _split_item(item):
    """(package path, offset, prefix) of a sys.path item, or None."""
    path, sep, rest = item.rpartition('?')
    if not sep or not path:
        return None
    digits, slash, prefix = rest.partition('/')
    if not digits.isdigit():
        return None
    return path, int(digits), prefix.strip('/')


class ZotImporter(object):
    """Finder and loader (PEP 302) for one archive directory."""

    def __init__(self, item):
        parts = _split_item(item)
        if parts is None:
            raise ImportError('not a module archive item')
        path, offset, prefix = parts
        key = (path, offset)
        if key not in _archives:
            try:
                _archives[key] = ModuleArchive(path, offset)
            except (IOError, OSError, ValueError, EOFError, TypeError), e:
                raise ImportError('cannot read module archive %s: %s' % (item, e))
        self.archive = _archives[key]
        self.item = item
        self.root = '%s?%d' % key
        self.prefix = prefix  # '/'-separated package directory, '' at the top

    def __repr__(self):
        return '<zot module archive %r>' % self.item

    def _key(self, fullname):
        tail = fullname.rpartition('.')[2]
        return self.prefix.replace('/', '.') + '.' + tail if self.prefix else tail

    def _rec(self, fullname):
        rec = self.archive.modules.get(self._key(fullname))
        if rec is None:
            raise ImportError('no module named %s in %s' % (fullname, self.item))
        return rec

    def find_module(self, fullname, path=None):
        return self if self._key(fullname) in self.archive.modules else None

    def is_package(self, fullname):
        return self._rec(fullname)[0] == 'p'

    def get_code(self, fullname):
        return self.archive.code(self._rec(fullname))

    def get_source(self, fullname):
        self._rec(fullname)
        return None

    def get_filename(self, fullname):
        rec = self._rec(fullname)
        rel = rec[1].replace('.', '/') + ('/__init__.pyc' if rec[0] == 'p' else '.pyc')
        return workdir + '/' + rel

    def load_module(self, fullname):
        rec = self._rec(fullname)
        code = self.archive.code(rec)
        mod = sys.modules.get(fullname)
        fresh = mod is None
        if fresh:
            mod = sys.modules[fullname] = imp.new_module(fullname)
        mod.__file__ = self.get_filename(fullname)
        mod.__loader__ = self
        if rec[0] == 'p':
            rel = rec[1].replace('.', '/')
            # The archive's directory first, then the work directory's, where
            # the package's extension modules and data files were extracted.
            mod.__path__ = [self.root + '/' + rel, workdir + '/' + rel]
        try:
            exec code in mod.__dict__
            if fullname in fixes:
                import _zotfixes
                for name in fixes[fullname]:
                    getattr(_zotfixes, name)(sys.modules[fullname])
        except:
            if fresh:
                sys.modules.pop(fullname, None)
            raise
        return sys.modules[fullname]

    def get_data(self, pathname):
        """A data file by path: from the archive when it holds the file
        (named below the work directory or this archive), else from disk."""
        for base in (workdir + '/', self.root + '/'):
            if pathname.startswith(base):
                rec = self.archive.data.get(pathname[len(base):])
                if rec is not None:
                    return self.archive.read(rec)
                if base != workdir + '/':
                    raise IOError(2, 'No such file in module archive', pathname)
        f = open(pathname, 'rb')
        try:
            return f.read()
        finally:
            f.close()

    def iter_modules(self, prefix=''):
        """(name, is package) below this directory, for pkgutil."""
        base = self.prefix.replace('/', '.') + '.' if self.prefix else ''
        for name in sorted(self.archive.modules):
            if name.startswith(base) and '.' not in name[len(base):]:
                yield prefix + name[len(base):], self.archive.modules[name][0] == 'p'


def install(work):
    """Puts the path hook first, so that archive items never reach the
    default import machinery."""
    global workdir
    workdir = work
    sys.path_hooks.insert(0, ZotImporter)
    for item in list(sys.path_importer_cache):
        if _split_item(item):
            del sys.path_importer_cache[item]
