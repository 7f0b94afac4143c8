# The importer of zotpack's module archives, run inside a frozen program.
#
# A module archive is a 'z' entry left inside the package file. The launcher
# puts "PACKAGE?OFFSET" on sys.path, OFFSET being the archive's absolute
# file offset, PACKAGE the package file's path as the program was started
# (the bootstrap makes it absolute); the path hook installed here turns that
# item (and items "PACKAGE?OFFSET/a/b" that name a package's directory
# inside it) into an importer. Archive layout, every integer 32 bits,
# big-endian, every position counted from the archive's start:
#
#   offset 0   8 bytes  magic "ZOTMODS3" (or "ZOTMODS2", see below)
#   offset 8            the index's position,
#   offset 12           stored length,
#   offset 16           length once decoded,
#   offset 20           storage form
#   offset 24           CRC-32 of the header's first 24 bytes
#   28 ...     the groups, one after the other, then the index: each the
#              CRC-32 of its stored bytes, then those bytes
#   index      marshal data (version 0) of a pair of tuples: the groups
#              (position, stored length, decoded length, form) and the
#              item records (kind, name, group number, offset, length)
#
# A group is the items of some tens of KB of neighbouring modules (those
# of one package together), laid end to end and stored as one: an item's
# bytes are the `length` bytes at `offset` of its group once decoded.
# Compressed together they take a third less than one by one, and an
# import that inflates a group brings its neighbours along: the last few
# groups decoded are kept. In the older "ZOTMODS2" archives each item is
# stored alone and the index is a tuple of records (kind, name, position,
# stored length, decoded length, form); they are read as well.
#
# (The checksums lie outside the index so that its size, compressed, does
# not depend on them: under --encrypt fresh keys change every checksum.)
#
# Kinds: 'm' a module, 'p' a package (the code of its __init__), both named
# by their dotted module name, holding marshal data of a code object; 'd' a
# data file named by its '/'-separated path below the work directory; 's' a
# script's code object, named like its 's' entry; 'e' a module whose source
# does not compile, holding marshal data of (exception class name, message,
# file name below the work directory, line, offset, text): importing it
# raises that SyntaxError (or IndentationError, TabError), as the
# interpreter does. Storage forms, as for
# package entries: 0 the bytes themselves, 1 a zlib stream, 2 a 32-byte key
# then an AES-256-CFB128 cipher text (zero IV) of a zlib stream.
#
# The archive is read as hostile input: every position and length is
# checked against the file (and every item's place against its group)
# before it is read, and every group's or item's checksum (the header's
# and the index's too) before its bytes are decrypted,
# inflated or unmarshalled, so that damage never reaches marshal (which
# trusts its input and can crash the interpreter). Damage raises
# DamagedPackage, "Damaged package PATH: REASON", which the bootstrap
# reports alone, ending the program. The checksum is the standard CRC-32,
# computed by our start-up module _zotinit (loaded from the work directory
# when the hook is installed): zlib.so and binascii are extension modules,
# which start-up does not load. _zotinit inflates the compressed items too
# (with libdeflate, several times as fast as zlib); zlib is loaded only to
# tell what is wrong with a stream it refuses.
#
# The package file is opened once per archive, by its absolute path, and
# the descriptor kept (close-on-exec): a later os.chdir, a relative start
# path or the file replaced on disk never affect a later import. Reads are
# a seek and a read under a lock. A forked child reopens the file through
# /proc/self/fd before its first read, so it never moves the offset of the
# description it shares with its parent; a descriptor the program closed
# (or reused for another file) is noticed by its identity and the file
# reopened by its path, as long as that is still the same file.
#
# Only builtin modules are used here, because this module runs before
# anything of the standard library is importable: _zotinit, zlib and AES
# are extension modules that the launcher extracted into the work
# directory, zlib and AES imported on first need.
try:
    import imp
except ImportError:
    imp = None
import marshal
import posix
import sys
try:
    import thread
except ImportError:
    import _thread as thread

MAGIC = b'ZOTMODS3'
MAGIC2 = b'ZOTMODS2'  # items stored one by one
# The header's fields after the magic, in order, each 32 bits.
HEAD_FIELDS = ('index position', 'index stored length', 'index length', 'index form',
               'header checksum')
HEADER = len(MAGIC) + 4 * len(HEAD_FIELDS)
# The fields of an index's group and item records, in order, and their
# indexes. A ZOTMODS2 item record is (kind, name) and a group's fields.
GROUP = ('position', 'stored', 'length', 'form')
POS, STORED, SIZE, FORM = range(len(GROUP))
RECORD = ('kind', 'name', 'group', 'offset', 'length')
KIND, NAME, IN_GROUP, OFFSET, LENGTH = range(len(RECORD))
CACHED_GROUPS = 16  # decoded groups an archive keeps
CHECKSUM = 4  # the bytes of the checksum before a group's (or item's) stored bytes
# posix of Python 2.7 has no O_CLOEXEC; this is its value on Linux.
O_CLOEXEC = getattr(posix, 'O_CLOEXEC', 0o2000000)
# Not type(compile(...)): the first compile() builds the hundred classes of
# the syntax tree, more work than the rest of the interpreter's start-up.
_CODE = type((lambda: None).__code__)
_SYNTAX_ERRORS = dict((e.__name__, e) for e in (SyntaxError, IndentationError, TabError))


def _be32(b):
    return (ord(b[0]) << 24) | (ord(b[1]) << 16) | (ord(b[2]) << 8) | ord(b[3])


def pack32(n):
    """`n` as 4 big-endian bytes."""
    return bytes(bytearray(((n >> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff)))


def header(index, checksum, magic=MAGIC):
    """The header of an archive whose index is `index` (position, stored
    length, length, form), `checksum` being a CRC-32 function (the
    writer's is zlib's)."""
    head = magic + b''.join(pack32(n) for n in index)
    return head + pack32(checksum(head))


class DamagedPackage(Exception):
    """A module archive that is not as its writer wrote it. Not an
    ImportError: a program that falls back on something else when a module
    is missing must not carry on with a damaged package."""

    def __init__(self, path, reason):
        Exception.__init__(self, 'Damaged package %s: %s' % (path, reason))


crc32 = None  # _zotinit.crc32, once loaded
_inflate = None  # _zotinit.inflate, loaded with it (None from an older _zotinit)


def _crc32():
    """The CRC-32 function of _zotinit, loaded from the work directory the
    first time (unless already imported). ImportError when it cannot be."""
    global crc32, _inflate
    if crc32 is None:
        module = sys.modules.get('_zotinit')
        if module is None:
            if workdir is None:
                raise ImportError('no work directory')
            module = imp.load_dynamic('_zotinit', workdir + '/_zotinit.so')
        _inflate = getattr(module, 'inflate', None)
        crc32 = module.crc32
    return crc32


def normalise(path):
    """`path` made absolute against the working directory, without "."
    and ".." components or repeated and closing slashes (the root stays
    "/"). Without a working directory (it was removed) a relative path is
    left as it is, for the system to resolve."""
    if not path.startswith('/'):
        try:
            path = posix.getcwd() + '/' + path
        except OSError:
            return path
    parts = []
    for part in path.split('/'):
        if part == '..':
            if parts:
                parts.pop()
        elif part and part != '.':
            parts.append(part)
    return '/' + '/'.join(parts)


def decode(blob, form, size):
    """The plain bytes of an item stored in `form`. A zlib stream must end
    exactly where the item ends (its checksum is checked on the way). The
    ValueError for a bad item says what is wrong with it."""
    if form not in (0, 1, 2):
        raise ValueError('has an unknown storage form %d' % form)
    if form == 2:
        try:
            import AES
        except ImportError:
            raise ValueError('needs the cipher module AES')
        if len(blob) < 32:
            raise ValueError('is shorter than its key')
        cipher = AES.new(blob[:32], AES.MODE_CFB, '\0' * 16)
        blob = cipher.decrypt(blob[32:])
    if form != 0:
        plain = _inflate(blob, size) if _inflate is not None else None
        if plain is not None:
            return plain
        # Not one whole stream of `size` bytes: zlib tells what is wrong.
        import zlib
        inflater = zlib.decompressobj()
        try:
            # One byte past the stream shows where it ended.
            blob = inflater.decompress(blob + '\0')
        except zlib.error as e:
            raise ValueError('cannot be inflated (%s)' % e)
        if inflater.unused_data != '\0':
            raise ValueError('is not one whole zlib stream')
    if len(blob) != size:
        raise ValueError('has %d bytes, not %d' % (len(blob), size))
    return blob


class PackageFile(object):
    """The package file, read through a descriptor kept open."""

    def __init__(self, path):
        self.path = normalise(path)
        self.lock = thread.allocate_lock()
        self.fd = posix.open(self.path, posix.O_RDONLY | O_CLOEXEC)
        st = posix.fstat(self.fd)
        if st.st_mode & 0o170000 != 0o100000:
            posix.close(self.fd)
            raise OSError('not a regular file')
        self.identity = (st.st_dev, st.st_ino)
        self.size = st.st_size  # reads are checked against it before they are made
        self.pid = posix.getpid()

    def _same_file(self, fd):
        try:
            st = posix.fstat(fd)
        except OSError:
            return False
        return (st.st_dev, st.st_ino) == self.identity

    def _reopen(self, path):
        """A new descriptor of the same file, or None."""
        try:
            fd = posix.open(path, posix.O_RDONLY | O_CLOEXEC)
        except OSError:
            return None
        if self._same_file(fd):
            return fd
        posix.close(fd)
        return None

    def _forked(self):
        """In a forked child: its own open file description, and its own
        lock (the parent's may have been held by a thread the fork left
        behind). The import lock, which the interpreter renews in a child,
        keeps two threads of the child from doing it twice."""
        imp.acquire_lock()
        try:
            if self.pid == posix.getpid():
                return
            self.lock = thread.allocate_lock()
            fd = self._reopen('/proc/self/fd/%d' % self.fd) or self._reopen(self.path)
            if fd is not None:
                if self._same_file(self.fd):
                    posix.close(self.fd)
                self.fd = fd
            self.pid = posix.getpid()
        finally:
            imp.release_lock()

    def read(self, pos, size):
        """Up to `size` bytes at `pos`; fewer only at the end of the file."""
        if self.pid != posix.getpid():
            self._forked()
        self.lock.acquire()
        try:
            if not self._same_file(self.fd):
                # Closed by the program, or the number reused for another
                # file (which is not ours to close).
                fd = self._reopen(self.path)
                if fd is None:
                    raise ImportError('the package %s is no longer readable' % self.path)
                self.fd = fd
            posix.lseek(self.fd, pos, 0)
            chunks = []
            while size > 0:
                chunk = posix.read(self.fd, min(size, 1 << 20))
                if not chunk:
                    break
                chunks.append(chunk)
                size -= len(chunk)
            return ''.join(chunks)
        finally:
            self.lock.release()


class ModuleArchive(object):
    """The index of one archive; items are read when asked for, a group
    at a time."""

    def __init__(self, path, offset):
        self.file = PackageFile(path)
        self.path = self.file.path
        self.offset = offset
        self.name = '%s?%d' % (self.path, offset)
        try:
            self.crc32 = _crc32()
        except ImportError as e:
            raise self.damaged('the start-up module _zotinit does not load (%s)' % e)
        head = self._read(0, HEADER)
        if head[:len(MAGIC)] not in (MAGIC, MAGIC2):
            raise self.damaged('no module archive at offset %d' % offset)
        fields = [_be32(head[n:n + 4]) for n in range(len(MAGIC), HEADER, 4)]
        if self.crc32(head[:-4]) != fields[-1]:
            raise self.damaged('module archive header fails its checksum')
        self.end, slen, ulen, form = fields[:-1]  # the index lies at the end
        if self.end < HEADER:
            raise self.damaged('module archive index malformed')
        index = self._item(self.end, slen, ulen, form, 'index')
        try:
            index = marshal.loads(index)
        except (ValueError, EOFError, TypeError):
            index = None
        self.modules, self.data, self.scripts = {}, {}, {}
        self.groups = ()
        self.decoded = {}  # group number -> its bytes, the last CACHED_GROUPS decoded
        self.order = []  # their numbers, the oldest first
        if head[:len(MAGIC)] == MAGIC:
            if type(index) is not tuple or len(index) != 2:
                raise self.damaged('module archive index malformed')
            self.groups, records = index
            self.v2 = False
            # Every group lies between the header and the index.
            if type(self.groups) is not tuple or [g for g in self.groups if not self._fits(g)]:
                raise self.damaged('module archive index malformed')
        else:
            records = index
            self.v2 = True
        table = {'m': self.modules, 'p': self.modules, 'e': self.modules, 'd': self.data,
                 's': self.scripts}
        if type(records) is not tuple:
            raise self.damaged('module archive index malformed')
        # One pass of unpacking and plain comparisons: every run of every
        # program does this for each record. A record is a tuple of a kind,
        # a name and the numbers that place its item inside a group (or, in
        # the older format, between the header and the index).
        string, integer, groups = str, int, self.groups
        for rec in records:
            if type(rec) is not tuple:
                raise self.damaged('module archive index malformed')
            if self.v2:
                if len(rec) != 2 + len(GROUP) or not self._fits(rec[2:]):
                    raise self.damaged('module archive index malformed')
                kind, name = rec[:2]
            else:
                if len(rec) != len(RECORD):
                    raise self.damaged('module archive index malformed')
                kind, name, group, offset, length = rec
                if (type(group) is not integer or type(offset) is not integer
                        or type(length) is not integer or not 0 <= group < len(groups)
                        or offset < 0 or length < 0 or offset + length > groups[group][SIZE]):
                    raise self.damaged('module archive index malformed')
            if type(kind) is not string or kind not in table or type(name) is not string:
                raise self.damaged('module archive index malformed')
            table[kind][name] = rec

    def _fits(self, fields):
        """Whether (position, stored length, length, form) are four numbers
        that place stored bytes between the header and the index."""
        return (type(fields) is tuple and [type(n) for n in fields] == [int] * len(GROUP)
                and min(fields) >= 0 and fields[POS] >= HEADER
                and fields[POS] + CHECKSUM + fields[STORED] <= self.end)

    def damaged(self, reason):
        return DamagedPackage(self.path, reason)

    def _read(self, pos, size):
        """The `size` bytes at `pos` of the archive, checked against the
        file's length before they are read."""
        start = self.offset + pos
        if start + size > self.file.size:
            raise self.damaged('module archive truncated')
        blob = self.file.read(start, size)
        if len(blob) != size:
            # The file was cut short since it was opened.
            raise self.damaged('module archive truncated')
        return blob

    def _item(self, pos, slen, ulen, form, what):
        """The plain bytes of an item (or the index), its checksum checked
        before they are used."""
        blob = self._read(pos, CHECKSUM + slen)
        if pack32(self.crc32(buffer(blob, CHECKSUM))) != blob[:CHECKSUM]:
            raise self.damaged('module archive %s fails its checksum' % what)
        try:
            return decode(blob[CHECKSUM:], form, ulen)
        except ValueError as e:
            raise self.damaged('module archive %s %s' % (what, e))

    def read(self, rec):
        """The plain bytes of an item."""
        what = 'item ' + rec[NAME]
        if self.v2:
            return self._item(*(rec[2:] + (what,)))
        number = rec[IN_GROUP]
        group = self.decoded.get(number)
        if group is None:
            group = self._item(*(self.groups[number] + (what,)))
            if len(self.order) >= CACHED_GROUPS:
                self.decoded.pop(self.order.pop(0), None)
            self.decoded[number] = group
            self.order.append(number)
        return group[rec[OFFSET]:rec[OFFSET] + rec[LENGTH]]

    def code(self, rec):
        if rec[KIND] == 'e':
            raise self.syntax_error(rec)
        try:
            code = marshal.loads(self.read(rec))
        except (ValueError, EOFError, TypeError):
            code = None
        if type(code) is not _CODE:
            raise self.damaged('module archive item %s is not a code object' % rec[NAME])
        return code

    def syntax_error(self, rec):
        """The SyntaxError that importing a broken module ('e') raises."""
        try:
            kind, msg, rel, lineno, offset, text = marshal.loads(self.read(rec))
            error = _SYNTAX_ERRORS.get(kind, SyntaxError)
        except (ValueError, EOFError, TypeError):
            raise self.damaged('module archive item %s malformed' % rec[NAME])
        return error(msg, ('%s/%s' % (workdir, rel), lineno, offset, text))

    def script(self, name):
        return self.code(self.scripts[name])


_archives = {}  # (absolute path, offset) -> ModuleArchive
workdir = None  # the work directory, absolute, set by the bootstrap
# Run-time fixes: module name -> names of _zotfixes functions to call with
# the module right after it runs; the bootstrap fills it from the stub.
fixes = {}


def absolute_item(item):
    """A sys.path item made absolute: an archive item's package path, or a
    directory; the empty item (the working directory) stays."""
    if not item or not isinstance(item, basestring):
        return item
    parts = _split_item(item)
    if parts is None:
        return normalise(item)
    path, offset, prefix = parts
    return '%s?%d%s' % (normalise(path), offset, '/' + prefix if prefix else '')


def _split_item(item):
    """(package path, offset, prefix) of a sys.path item, or None."""
    path, sep, rest = item.rpartition('?')
    if not sep or not path:
        return None
    digits, slash, prefix = rest.partition('/')
    if not digits.isdigit():
        return None
    return path, int(digits), prefix.strip('/')


class _SiteFlags(object):
    """sys.flags as `site` sees it in a frozen program: no user site."""

    def __init__(self, flags):
        for name in dir(flags):
            if not name.startswith('_') and not callable(getattr(flags, name)):
                setattr(self, name, getattr(flags, name))
        self.no_user_site = 1


def _exec_site(code, mod):
    """Runs `site`, which adds its directories when it is imported, as
    python2.7 -s would: a frozen program never searches the user's site
    directory (the interpreter's own site directories do not exist below
    the work directory). sys.flags, whose values cannot be changed, is
    replaced while site runs."""
    flags = sys.flags
    sys.flags = _SiteFlags(flags)
    try:
        exec(code, mod.__dict__)
    finally:
        sys.flags = flags


class ZotImporter(object):
    """Finder and loader (PEP 302) for one archive directory."""

    def __init__(self, item):
        parts = _split_item(item)
        if parts is None:
            raise ImportError('not a module archive item')
        path, offset, prefix = parts
        key = (normalise(path), offset)
        if key not in _archives:
            try:
                _archives[key] = ModuleArchive(path, offset)
            except (IOError, OSError) as e:
                raise ImportError('cannot read module archive %s: %s' % (item, e))
        self.archive = _archives[key]
        self.item = item
        self.root = self.archive.name  # absolute: packages' __path__ items start with it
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

    def _extension(self, fullname):
        """The path of a top-level extension module extracted into the
        work directory, or None: the archive's top directory serves them as
        the installation's library directory would, so that they are found
        whatever the program does to sys.path[0]. (A package's extension
        modules are found through its __path__.)"""
        if self.prefix or workdir is None or '.' in fullname:
            return None
        path = '%s/%s.so' % (workdir, fullname)
        try:
            posix.stat(path)
        except OSError:
            return None
        return path

    def find_module(self, fullname, path=None):
        if self._key(fullname) in self.archive.modules or self._extension(fullname):
            return self
        return None

    def is_package(self, fullname):
        return self._rec(fullname)[KIND] == 'p'

    def get_code(self, fullname):
        return self.archive.code(self._rec(fullname))

    def get_source(self, fullname):
        self._rec(fullname)
        return None

    def get_filename(self, fullname):
        rec = self._rec(fullname)
        rel = rec[NAME].replace('.', '/') + ('/__init__.pyc' if rec[KIND] == 'p' else '.pyc')
        return workdir + '/' + rel

    def load_module(self, fullname):
        if self._key(fullname) not in self.archive.modules:
            extension = self._extension(fullname)
            if extension:
                return imp.load_dynamic(fullname, extension)
        rec = self._rec(fullname)
        code = self.archive.code(rec)
        mod = sys.modules.get(fullname)
        fresh = mod is None
        if fresh:
            mod = sys.modules[fullname] = imp.new_module(fullname)
        mod.__file__ = self.get_filename(fullname)
        mod.__loader__ = self
        if rec[KIND] == 'p':
            rel = rec[NAME].replace('.', '/')
            # The archive's directory first, then the work directory's, where
            # the package's extension modules and data files were extracted.
            mod.__path__ = [self.root + '/' + rel, workdir + '/' + rel]
        try:
            if fullname == 'site':
                _exec_site(code, mod)
            else:
                exec(code, mod.__dict__)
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
        """A data file by path, absolute or relative, with or without "."
        and ".." components and repeated slashes: from the archive when it
        holds the file (named below the work directory or this archive),
        else from disk."""
        path = normalise(pathname)
        for base in (workdir, self.root):
            if path.startswith(base + '/'):
                rec = self.archive.data.get(path[len(base) + 1:])
                if rec is not None:
                    return self.archive.read(rec)
                if base == self.root:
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
                yield prefix + name[len(base):], self.archive.modules[name][KIND] == 'p'


def install(work):
    """Puts the path hook first, so that archive items never reach the
    default import machinery. `work` is the work directory."""
    global workdir
    workdir = normalise(work)
    try:
        _crc32()
    except ImportError:
        pass  # an archive then reports it as damage
    sys.path_hooks.insert(0, ZotImporter)
    for item in list(sys.path_importer_cache):
        if _split_item(item):
            del sys.path_importer_cache[item]
