"""The importer of zotpack's module archives, run inside a frozen program."""
# (The description stays a comment: a docstring is carried in every package.)
#
# A module archive is a 'z' entry left inside the package file. The launcher
# puts "PACKAGE?OFFSET" on sys.path, OFFSET being the archive's absolute
# file offset, PACKAGE the package file's path as the program was started
# (the bootstrap makes it absolute); the path hook installed here turns that
# item (and items "PACKAGE?OFFSET/a/b" that name a package's directory
# inside it) into an importer. Archive layout, every integer 32 bits,
# big-endian, every position counted from the archive's start:
#
#   offset 0   8 bytes  magic "ZOTMODS4" (or "ZOTMODS3", "ZOTMODS2", see below)
#   offset 8            the index's position,
#   offset 12           stored length,
#   offset 16           length once decoded,
#   offset 20           storage form
#   offset 24  4 bytes  the magic number of the interpreter whose code
#                       objects the archive holds, as a compiled file
#                       starts with it
#   offset 28           CRC-32 of the header's first 28 bytes
#   32 ...     the groups, one after the other, then the index: each the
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
# groups decoded are kept. An archive written for another interpreter
# version is refused before anything of it is unmarshalled: its code
# objects could crash this one. The older archives have a 28-byte header
# without the interpreter's magic number (the checksum at offset 24): in
# "ZOTMODS3" archives the rest is as above, in "ZOTMODS2" archives each
# item is stored alone and the index is a tuple of records (kind, name,
# position, stored length, decoded length, form); they are read as well.
#
# (The checksums lie outside the index so that its size, compressed, does
# not depend on them: under --encrypt fresh keys change every checksum.)
#
# Kinds: 'm' a module, 'p' a package (the code of its __init__), both named
# by their dotted module name, holding marshal data of a code object; 'd' a
# data file named by its '/'-separated path below the work directory; 's' a
# script's code object, named like its 's' entry; 'e' a module whose source
# does not compile, holding marshal data of (exception class name, message,
# file name below the work directory, line, offset, text, and from Python
# 3.10 on end line, end offset): importing it raises that SyntaxError (or
# IndentationError, TabError), as the interpreter does; 'n' (3.x only) a
# namespace package, a name without code (its item is empty): imported as
# the interpreter imports a directory without __init__.py, with this
# archive's directory of that name (and the work directory's) as portions
# of its path; 2.7 does not see them. Storage forms, as for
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
# The package file is never opened again by its path while it can be
# reached otherwise, since the path may name another file by then (an
# upgrade renamed over it): the launcher's package is read as the launcher
# says (install): appended to the running file, through /proc/self/exe,
# opened for each read and closed again, so that the program holds no
# descriptor of ours; or through the descriptor the launcher passed on (a
# side file, which nothing else reaches once renamed over). Any other
# package file is opened once per archive, by its absolute path, and the
# descriptor kept (close-on-exec): a later os.chdir, a relative start path
# or the file replaced on disk never affect a later import. Reads through a
# kept descriptor are a seek and a read under a lock. A forked child
# reopens the file through /proc/self/fd before its first read, so it never
# moves the offset of the description it shares with its parent; a
# descriptor the program closed (or reused for another file) is noticed by
# its identity and the file reopened by its path, as long as that is still
# the same file.
#
# Only builtin modules are used here, because this module runs before
# anything of the standard library is importable: _zotinit, zlib and AES
# are extension modules that the launcher extracted into the work
# directory, zlib and AES imported on first need.
#
# One source serves Python 2.7 and 3.6 and later. On 2.7 the hook's
# importers are finders and loaders of the old protocol (find_module,
# load_module). On 3.x they are path entry finders and loaders of
# importlib's (find_spec, exec_module), and what importlib.resources asks
# a loader for (get_resource_reader). There the archive's index holds str
# names (the tool marshals them under the target interpreter) and
# importlib's bootstrap modules, which the interpreter imported at its
# start, load extension modules.
import marshal
import posix
import sys

PY3 = sys.version_info[0] >= 3
if PY3:
    import _imp as imp
    import _thread as thread
    import builtins
    _EXEC = getattr(builtins, 'exec')  # a keyword on 2.7
    _bootstrap = sys.modules['_frozen_importlib']
    _external = sys.modules['_frozen_importlib_external']
    _STRING = str
    _EXTENSION_SUFFIXES = imp.extension_suffixes()

    def _tail(data, start):
        """The bytes of `data` from `start` (a copy: _zotinit.crc32 of
        Python 3 takes bytes, not views)."""
        return data[start:]

    def load_dynamic(name, path):
        """Loads the extension module `name` from the file `path` (and
        puts it into sys.modules), as imp.load_dynamic did."""
        loader = _external.ExtensionFileLoader(name, path)
        return _bootstrap._load(_bootstrap.spec_from_loader(name, loader, origin=path))
else:
    import imp
    import thread
    _STRING = basestring  # noqa: F821
    _tail = buffer  # noqa: F821
    _EXTENSION_SUFFIXES = ('.so',)
    load_dynamic = imp.load_dynamic


def _exec(code, namespace):
    """Runs a module's code on Python 3, ending the chunk of import
    machinery that tracebacks leave out (see _importlib_frames)."""
    _bootstrap._call_with_frames_removed(_EXEC, code, namespace)


def with_filename(code, filename, consts=None):
    """`code` with the file name `filename` (and the constants `consts`,
    when given), for every version's code type."""
    consts = code.co_consts if consts is None else consts
    if hasattr(code, 'replace'):  # Python 3.8 on
        return code.replace(co_filename=filename, co_consts=consts)
    if PY3:
        return type(code)(code.co_argcount, code.co_kwonlyargcount, code.co_nlocals,
                          code.co_stacksize, code.co_flags, code.co_code, consts, code.co_names,
                          code.co_varnames, filename, code.co_name, code.co_firstlineno,
                          code.co_lnotab, code.co_freevars, code.co_cellvars)
    return type(code)(code.co_argcount, code.co_nlocals, code.co_stacksize, code.co_flags,
                      code.co_code, consts, code.co_names, code.co_varnames, filename,
                      code.co_name, code.co_firstlineno, code.co_lnotab, code.co_freevars,
                      code.co_cellvars)


# Storage forms, of items here as of package entries: the bytes
# themselves, a zlib stream, a KEY_LENGTH-byte key then the AES-256-CFB128
# cipher text (zero IV) of a zlib stream.
PLAIN, ZLIB, AES_ZLIB = 0, 1, 2
KEY_LENGTH = 32
# Between the package's path and the archive's offset in a sys.path item.
ITEM_SEPARATOR = '?'

MAGIC = b'ZOTMODS4'
MAGIC3 = b'ZOTMODS3'  # no interpreter magic number in the header
MAGIC2 = b'ZOTMODS2'  # that, and items stored one by one
# The header's fields after the magic, in order, each 32 bits: the
# index's, then (from ZOTMODS4 on) the interpreter's magic number, then the
# checksum.
HEAD_FIELDS = ('index position', 'index stored length', 'index length', 'index form')
CODE_MAGIC_AT = len(MAGIC) + 4 * len(HEAD_FIELDS)
HEADER = CODE_MAGIC_AT + 8
if PY3:
    CODE_MAGIC = _external.MAGIC_NUMBER
else:
    CODE_MAGIC = imp.get_magic()
# The fields of an index's group and item records, in order, and their
# indexes. A ZOTMODS2 item record is (kind, name) and a group's fields.
GROUP = ('position', 'stored', 'length', 'form')
POS, STORED, SIZE, FORM = range(len(GROUP))
RECORD = ('kind', 'name', 'group', 'offset', 'length')
KIND, NAME, IN_GROUP, OFFSET, LENGTH = range(len(RECORD))
CACHED_GROUPS = 16  # decoded groups an archive keeps
CHECKSUM = 4  # the bytes of the checksum before a group's (or item's) stored bytes
# The source of a package appended to the running file, and its path.
RUNNING_FILE = 'exe'
RUNNING_PATH = '/proc/self/exe'
# posix of Python 2.7 has no O_CLOEXEC; this is its value on Linux.
O_CLOEXEC = getattr(posix, 'O_CLOEXEC', 0o2000000)
# Not type(compile(...)): the first compile() builds the hundred classes of
# the syntax tree, more work than the rest of the interpreter's start-up.
_CODE = type((lambda: None).__code__)
_SYNTAX_ERRORS = dict((e.__name__, e) for e in (SyntaxError, IndentationError, TabError))


def _be32(b):
    b = bytearray(b[:4])
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]


def pack32(n):
    """`n` as 4 big-endian bytes."""
    return bytes(bytearray(((n >> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff)))


def header_length(magic):
    """The length of the header of an archive with the magic `magic`."""
    return HEADER if magic == MAGIC else HEADER - 4


def header(index, checksum, magic=MAGIC, code_magic=CODE_MAGIC):
    """The header of an archive whose index is `index` (position, stored
    length, length, form) and whose code objects are those of the
    interpreter with the magic number `code_magic`, `checksum` being a
    CRC-32 function (the writer's is zlib's)."""
    head = magic + b''.join(pack32(n) for n in index)
    if magic == MAGIC:
        head += code_magic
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
            module = load_dynamic('_zotinit', workdir + '/_zotinit.so')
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


def _cipher_module():
    """The cipher module AES: the one imported already, else the work
    directory's AES.so loaded by its path (an import would search
    sys.path, whose archive item may be the very one being opened: it
    would recurse), or without a work directory what an import finds.
    ImportError when there is none."""
    module = sys.modules.get('AES')
    if module is not None:
        return module
    if workdir is None:
        import AES
        return AES
    path = workdir + '/AES.so'
    try:
        posix.stat(path)
    except OSError:
        raise ImportError('no AES.so in the work directory')
    return load_dynamic('AES', path)


def decode(blob, form, size):
    """The plain bytes of an item stored in `form`. A zlib stream must end
    exactly where the item ends (its checksum is checked on the way). The
    ValueError for a bad item says what is wrong with it."""
    if form not in (PLAIN, ZLIB, AES_ZLIB):
        raise ValueError('has an unknown storage form %d' % form)
    if form == AES_ZLIB:
        try:
            AES = _cipher_module()
        except ImportError:
            raise ValueError('needs the cipher module AES')
        if len(blob) < KEY_LENGTH:
            raise ValueError('is shorter than its key')
        cipher = AES.new(blob[:KEY_LENGTH], AES.MODE_CFB, b'\0' * 16)
        blob = cipher.decrypt(blob[KEY_LENGTH:])
    if form != PLAIN:
        plain = _inflate(blob, size) if _inflate is not None else None
        if plain is not None:
            return plain
        # Not one whole stream of `size` bytes: zlib tells what is wrong.
        import zlib
        inflater = zlib.decompressobj()
        try:
            # One byte past the stream shows where it ended.
            blob = inflater.decompress(blob + b'\0')
        except zlib.error as e:
            raise ValueError('cannot be inflated (%s)' % e)
        if inflater.unused_data != b'\0':
            raise ValueError('is not one whole zlib stream')
    if len(blob) != size:
        raise ValueError('has %d bytes, not %d' % (len(blob), size))
    return blob


class PackageFile(object):
    """The package file, read through a descriptor kept open or, when it
    is the running file (`source` RUNNING_FILE), through /proc/self/exe;
    `source` a number is the descriptor to read through."""

    def __init__(self, path, source=None):
        self.path = normalise(path)
        self.lock = thread.allocate_lock()
        self.running = source == RUNNING_FILE
        if self.running:
            fd = posix.open(RUNNING_PATH, posix.O_RDONLY | O_CLOEXEC)
        elif source is not None:
            fd = source
        else:
            fd = posix.open(self.path, posix.O_RDONLY | O_CLOEXEC)
        st = posix.fstat(fd)
        if st.st_mode & 0o170000 != 0o100000 or self.running:
            posix.close(fd)
            if not self.running:
                raise OSError('not a regular file')
            fd = None
        self.fd = fd
        self.identity = (st.st_dev, st.st_ino)
        self.size = st.st_size  # reads are checked against it before they are made
        self.pid = posix.getpid()

    def close(self):
        """Closes the kept descriptor, if any."""
        if self.fd is not None:
            posix.close(self.fd)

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
        if self.running:
            # A description of its own for each read: nothing to share
            # with another thread or a forked child.
            fd = self._reopen(RUNNING_PATH) or self._reopen(self.path)
            if fd is None:
                raise ImportError('the package %s is no longer readable' % self.path)
            try:
                return self._read(fd, pos, size)
            finally:
                posix.close(fd)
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
            return self._read(self.fd, pos, size)
        finally:
            self.lock.release()

    @staticmethod
    def _read(fd, pos, size):
        posix.lseek(fd, pos, 0)
        chunks = []
        while size > 0:
            chunk = posix.read(fd, min(size, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            size -= len(chunk)
        return b''.join(chunks)


class ModuleArchive(object):
    """The index of one archive; items are read when asked for, a group
    at a time."""

    def __init__(self, path, offset):
        self.file = PackageFile(path, _sources.get(normalise(path)))
        self.path = self.file.path
        self.offset = offset
        self.name = '%s%s%d' % (self.path, ITEM_SEPARATOR, offset)
        try:
            self._open()
        except BaseException:
            # Refused: the descriptor goes with it (the next import tries
            # the item again).
            self.file.close()
            raise

    def _open(self):
        """Reads and checks the header and the index."""
        offset = self.offset
        try:
            self.crc32 = _crc32()
        except ImportError as e:
            raise self.damaged('the start-up module _zotinit does not load (%s)' % e)
        magic = self._read(0, len(MAGIC))
        if magic not in (MAGIC, MAGIC3, MAGIC2):
            raise self.damaged('no module archive at offset %d' % offset)
        self.header = header_length(magic)
        head = self._read(0, self.header)
        if self.crc32(head[:-4]) != _be32(head[-4:]):
            raise self.damaged('module archive header fails its checksum')
        if magic == MAGIC and head[CODE_MAGIC_AT:CODE_MAGIC_AT + 4] != CODE_MAGIC:
            raise self.damaged('module archive written for another Python version')
        # The index lies at the end.
        self.end, slen, ulen, form = [_be32(head[n:n + 4]) for n in range(len(MAGIC),
                                                                          CODE_MAGIC_AT, 4)]
        if self.end < self.header:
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
        if magic != MAGIC2:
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
        table = {'m': self.modules, 'p': self.modules, 'e': self.modules, 'n': self.modules,
                 'd': self.data, 's': self.scripts}
        if type(records) is not tuple:
            raise self.damaged('module archive index malformed')
        # One pass of unpacking and plain comparisons: every run of every
        # program does this for each record. A record is a tuple of a kind,
        # a name and the numbers that place its item inside a group (or, in
        # the older format, between the header and the index).
        string, integer, groups = str, int, self.groups  # native str on 2.7 and 3.x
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
                and min(fields) >= 0 and fields[POS] >= self.header
                and fields[POS] + CHECKSUM + fields[STORED] <= self.end)

    def damaged(self, reason):
        """The DamagedPackage error for this archive, saying `reason`."""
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
        if pack32(self.crc32(_tail(blob, CHECKSUM))) != blob[:CHECKSUM]:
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
        """The code object of the module item `rec`; a broken module's item
        raises its SyntaxError."""
        if rec[KIND] == 'e':
            raise self.syntax_error(rec)
        try:
            code = marshal.loads(_work_file_name(self.read(rec), rec))
        except (ValueError, EOFError, TypeError):
            code = None
        if type(code) is not _CODE:
            raise self.damaged('module archive item %s is not a code object' % rec[NAME])
        return code

    def syntax_error(self, rec):
        """The SyntaxError that importing a broken module ('e') raises."""
        try:
            fields = marshal.loads(self.read(rec))
            if type(fields) is not tuple or len(fields) not in (6, 8):
                raise ValueError('not the fields of an error')
            kind, msg, rel, lineno, offset, text = fields[:6]
            error = _SYNTAX_ERRORS.get(kind, SyntaxError)
        except (ValueError, EOFError, TypeError):
            raise self.damaged('module archive item %s malformed' % rec[NAME])
        # Python 3.10 on: fields[6:] are where the faulty text ends.
        return error(msg, ('%s/%s' % (workdir, rel), lineno, offset, text) + fields[6:])

    def script(self, name):
        """The code object of the script `name`."""
        return self.code(self.scripts[name])


# The file name of a module's code objects. The tool compiles a module
# under its path below its search directory (json/decoder.py) and writes
# it into the archive under FILE_MARK + that path, so that the importer,
# which knows the work directory only at run time, can make it the path in
# the work directory (where __file__ is) as the interpreter names a module
# by where it found it: tracebacks and warnings show that path, and
# linecache asks for its lines there and of the module's loader. The name
# is replaced in the marshal data, where it is written whole once: the
# code objects of a module share the one name, which marshal writes once
# and refers to afterwards (on 2.7 the tool interns it for that). That
# costs a search of the item's bytes up to the name and one copy, not a
# copy of every code object. The tool marks only a module whose constants
# hold no string equal to the name, and checks that replacing the first
# occurrence renames every code object; a module it did not mark keeps its
# relative name.
FILE_MARK = '<zot>/'
_SHORT_STRINGS = (0x7a, 0x5a)  # 3.x 'z', 'Z': a 1-byte length
# 3.x 'a', 'A', 'u', 't', 2.7 's', 't', 'u': a 4-byte length.
_LONG_STRINGS = (0x61, 0x41, 0x75, 0x74) if PY3 else (0x73, 0x74, 0x75)
_FLAG_REF = 0x80  # 3.x: the object is remembered for later references


def _le32(n):
    return bytes(bytearray((n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, (n >> 24) & 0xff)))


def renamed_file(data, old, new):
    """The marshal data `data` with the first string `old` written whole
    (with its type and length) replaced by `new`; `data` itself when there
    is none."""
    if PY3:
        old = old.encode('utf-8', 'surrogatepass')
        new = new.encode('utf-8', 'surrogatepass')
    short, long = bytes(bytearray((len(old),))) if len(old) < 256 else None, _le32(len(old))
    at = data.find(old)
    while at >= 0:
        if PY3 and short is not None and at >= 2 and data[at - 1:at] == short \
                and bytearray(data[at - 2:at - 1])[0] & ~_FLAG_REF in _SHORT_STRINGS:
            head = at - 2
        elif at >= 5 and data[at - 4:at] == long \
                and bytearray(data[at - 5:at - 4])[0] & ~_FLAG_REF in _LONG_STRINGS:
            head = at - 5
        else:
            at = data.find(old, at + len(old))
            continue
        kind = bytearray(data[head:head + 1])[0]
        # UTF-8 text with a 4-byte length: 'u' on 3.x (keeping the
        # reference flag), the same type on 2.7.
        kind = (0x75 | (kind & _FLAG_REF)) if PY3 else kind
        return b''.join((data[:head], bytes(bytearray((kind,))), _le32(len(new)), new,
                         data[at + len(old):]))
    return data


def _work_file_name(data, rec):
    """The marshal data of the module item `rec` with its file name made
    its path in the work directory, when the tool marked it."""
    if workdir is None or rec[KIND] not in ('m', 'p'):
        return data
    rel = rec[NAME].replace('.', '/') + ('/__init__.py' if rec[KIND] == 'p' else '.py')
    return renamed_file(data, FILE_MARK + rel, workdir + '/' + rel)


_archives = {}  # (absolute path, offset) -> ModuleArchive
# Absolute path -> how the launcher's package file is reached: RUNNING_FILE
# or the number of a descriptor open on it (install).
_sources = {}
workdir = None  # the work directory, absolute, set by the bootstrap
# Run-time fixes: module name -> names of _zotfixes functions to call with
# the module right after it runs; the bootstrap fills it from the stub.
fixes = {}
if sys.version_info[:2] == (3, 9):
    # Every program's: importlib.resources.files() of 3.9 asks no importer.
    fixes['importlib._common'] = ['importlib_files']
# Every program's: pkgutil lists a package's modules given its work
# directory; linecache finds the sources a package ships.
fixes['pkgutil'] = ['pkgutil_work_directories']
fixes['linecache'] = ['linecache_sources']


def absolute_item(item):
    """A sys.path item made absolute: an archive item's package path, or a
    directory; the empty item (the working directory) stays."""
    if not item or not isinstance(item, _STRING):
        return item
    parts = _split_item(item)
    if parts is None:
        return normalise(item)
    path, offset, prefix = parts
    return '%s%s%d%s' % (normalise(path), ITEM_SEPARATOR, offset,
                         '/' + prefix if prefix else '')


def _split_item(item):
    """(package path, offset, prefix) of a sys.path item, or None."""
    if not isinstance(item, _STRING):
        return None  # bytes on Python 3: not for this hook
    path, sep, rest = item.rpartition(ITEM_SEPARATOR)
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
    replaced while site runs. (Python 3's site does nothing when imported
    under -S, as a frozen program runs; from 3.11 on it is one of the
    interpreter's own frozen modules, which never reach this importer.)"""
    flags = sys.flags
    sys.flags = _SiteFlags(flags)
    try:
        if PY3:
            _exec(code, mod.__dict__)
        else:
            exec(code, mod.__dict__)  # the exec statement, given a tuple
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
        """The record of a module or package of this directory (a namespace
        package has no loader: not this one's)."""
        rec = self.archive.modules.get(self._key(fullname))
        if rec is None or rec[KIND] == 'n':
            raise ImportError('no module named %s in %s' % (fullname, self.item))
        return rec

    def _extension(self, fullname):
        """The path of a top-level extension module extracted into the
        work directory, or None: the archive's top directory serves them as
        the installation's library directory would, so that they are found
        whatever the program does to sys.path[0]. (A package's extension
        modules are found through its __path__.) A name no file can have
        (a NUL, a slash) is no module here, as for the interpreter's own
        finders."""
        if self.prefix or workdir is None or '.' in fullname or '\0' in fullname \
                or '/' in fullname:
            return None
        for suffix in _EXTENSION_SUFFIXES:
            path = '%s/%s%s' % (workdir, fullname, suffix)
            try:
                posix.stat(path)
            except OSError:
                continue
            return path
        return None

    def find_module(self, fullname, path=None):
        """This importer when it serves the module `fullname` (2.7 protocol)."""
        rec = self.archive.modules.get(self._key(fullname))
        if (rec is not None and rec[KIND] != 'n') or self._extension(fullname):
            return self
        return None

    def is_package(self, fullname):
        """Whether the module `fullname` is a package."""
        return self._rec(fullname)[KIND] == 'p'

    def get_code(self, fullname):
        """The code object of the module `fullname`."""
        return self.archive.code(self._rec(fullname))

    def get_source(self, fullname):
        """The module's source when the package ships it (zotpack
        --source: a data item named as the file its code objects name),
        else None."""
        rec = self._rec(fullname)
        if rec[KIND] not in ('m', 'p'):
            return None
        item = self.archive.data.get(
            rec[NAME].replace('.', '/') + ('/__init__.py' if rec[KIND] == 'p' else '.py'))
        if item is None:
            return None
        source = self.archive.read(item)
        if PY3:
            # As importlib's loaders decode it: its coding declaration,
            # universal newlines.
            return _external.decode_source(source)
        return source

    def get_filename(self, fullname):
        """The module's file name: its compiled file's path in the work directory."""
        rec = self._rec(fullname)
        rel = rec[NAME].replace('.', '/') + ('/__init__.pyc' if rec[KIND] == 'p' else '.pyc')
        return workdir + '/' + rel

    def _path(self, rec):
        """A package's __path__: the archive's directory first, then the
        work directory's, where the package's extension modules and data
        files were extracted."""
        rel = rec[NAME].replace('.', '/')
        return [self.root + '/' + rel, workdir + '/' + rel]

    @staticmethod
    def _make_dir(rec):
        """Makes the work directory's directory of a package being
        imported, as it exists beside an installed package's modules: code
        that reaches a file through it (`dirname(__file__)/../data`) needs
        it to exist. Made once, when the package is first imported."""
        if workdir is not None:
            try:
                posix.mkdir(workdir + '/' + rec[NAME].replace('.', '/'), 0o700)
            except OSError:
                pass  # there already (its data), or no directory above it

    @staticmethod
    def _fix(fullname):
        """Calls the run-time fixes of the module that just ran."""
        if fullname in fixes:
            import _zotfixes
            for name in fixes[fullname]:
                getattr(_zotfixes, name)(sys.modules[fullname])

    if PY3:
        def find_spec(self, fullname, target=None):
            """The spec of a module of this directory: its origin and
            __file__ the compiled file's path in the work directory, a
            package's search locations its __path__ as on 2.7; that of a
            top-level extension module of the work directory; or None."""
            rec = self.archive.modules.get(self._key(fullname))
            if rec is None:
                extension = self._extension(fullname)
                if extension is None:
                    return None
                loader = _external.ExtensionFileLoader(fullname, extension)
                return _external.spec_from_file_location(fullname, extension, loader=loader)
            if rec[KIND] == 'n':
                # A portion of a namespace package: importlib's path finder
                # gathers them and makes the package.
                portion = _bootstrap.ModuleSpec(fullname, None, is_package=True)
                portion.submodule_search_locations = self._path(rec)
                return portion
            package = rec[KIND] == 'p'
            spec = _bootstrap.ModuleSpec(fullname, self, origin=self.get_filename(fullname),
                                         is_package=package)
            spec.has_location = True
            if package:
                spec.submodule_search_locations = self._path(rec)
            return spec

        def create_module(self, spec):
            return None  # the default module

        def exec_module(self, module):
            fullname = module.__spec__.name
            rec = self._rec(fullname)
            code = self.archive.code(rec)
            if rec[KIND] == 'p':
                self._make_dir(rec)
            if fullname == 'site':
                _exec_site(code, module)
            else:
                _exec(code, module.__dict__)
            self._fix(fullname)

        def load_module(self, fullname):
            """The old loader call, for programs that still make it."""
            spec = self.find_spec(fullname)
            if spec is None:
                self._rec(fullname)  # raises ImportError
            if fullname in sys.modules:
                return _bootstrap._exec(spec, sys.modules[fullname])
            return _bootstrap._load(spec)

        def get_resource_reader(self, fullname):
            """The reader importlib.resources asks for: the resources of a
            package (of a module: of the directory holding it)."""
            rec = self._rec(fullname)
            rel = rec[NAME].replace('.', '/')
            if rec[KIND] != 'p':
                rel = rel.rpartition('/')[0]
            return Resources(self.archive, rel)
    else:
        def _prepare(self, fullname):
            """What load_module does before the module's code runs: the
            module loaded whole (an extension module, site), or (module,
            code, fresh), `fresh` when the module was made here."""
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
                mod.__path__ = self._path(rec)
                self._make_dir(rec)
            if fullname == 'site':
                return self._run(fullname, mod, code, fresh)
            return mod, code, fresh

        def _run(self, fullname, mod, code, fresh):
            """Runs the module's code and its run-time fixes; a module made
            here leaves sys.modules again when they raise."""
            try:
                if fullname == 'site':
                    _exec_site(code, mod)
                else:
                    exec(code, mod.__dict__)  # the exec statement, given a tuple
                self._fix(fullname)
            except:  # noqa: E722
                if fresh:
                    sys.modules.pop(fullname, None)
                raise
            return sys.modules[fullname]

        def load_module(self, fullname):
            """The module `fullname`, loaded. install() puts _zotinit's load
            in its place, which does the same from C: python2.7's import
            shows no frame of its own in a traceback, and this method's
            would lie between the importing line and the module's."""
            prepared = self._prepare(fullname)
            if not isinstance(prepared, tuple):
                return prepared
            return self._run(fullname, *prepared)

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
            kind = self.archive.modules[name][KIND]
            if name.startswith(base) and '.' not in name[len(base):] and (PY3 or kind != 'n'):
                yield prefix + name[len(base):], kind in ('p', 'n')


class Resources(object):
    """A package's resources for importlib.resources (3.7 and later): the
    data items of the archive below the package's directory, and the files
    extracted into the work directory's. Both the reader calls of 3.7-3.9
    (open_resource, resource_path, is_resource, contents) and files() of
    3.10 on, which gives a Resource, a traversable directory. Listings hold
    the data files and the package's subpackages, not its modules."""

    def __init__(self, archive, rel):
        self.archive = archive
        self.rel = rel  # '/'-separated directory below the work directory, '' at the top

    def files(self):
        """The package's directory, a Resource."""
        return Resource(self.archive, self.rel)

    def open_resource(self, resource):
        """The file `resource`, opened for reading bytes."""
        return self.files().joinpath(resource).open('rb')

    def resource_path(self, resource):
        """The file's path when it is one on disk; FileNotFoundError for
        archive items, which importlib.resources then copies into a
        temporary file."""
        path = self.files().joinpath(resource)
        if path.disk_file():
            return path.disk()
        raise FileNotFoundError(path.disk())  # noqa: F821

    def is_resource(self, name):
        """Whether `name` is a file of the package."""
        return self.files().joinpath(name).is_file()

    def contents(self):
        """The names of what the package directory holds."""
        return iter(self.files().names())


class Resource(object):
    """A file or directory of a package's resources (a Traversable):
    `rel` its '/'-separated path below the work directory."""

    def __init__(self, archive, rel):
        self.archive = archive
        self.rel = rel

    def __repr__(self):
        return '<zot resource %r in %s>' % (self.rel, self.archive.name)

    def __eq__(self, other):
        return (type(other) is Resource and other.archive is self.archive
                and other.rel == self.rel)

    def __hash__(self):
        return hash(self.rel)

    @property
    def name(self):
        """The last part of its path."""
        return self.rel.rpartition('/')[2]

    def disk(self):
        """Its path in the work directory."""
        return workdir + '/' + self.rel if self.rel else workdir

    def disk_file(self):
        """Whether it is a regular file in the work directory."""
        try:
            return posix.stat(self.disk()).st_mode & 0o170000 == 0o100000
        except OSError:
            return False

    def names(self):
        """The names of what the directory holds, sorted."""
        prefix = self.rel + '/' if self.rel else ''
        names = set()
        for name in self.archive.data:
            if name.startswith(prefix):
                names.add(name[len(prefix):].partition('/')[0])
        package = prefix.replace('/', '.')
        for name, rec in self.archive.modules.items():
            if (rec[KIND] == 'p' and name.startswith(package)
                    and '.' not in name[len(package):]):
                names.add(name[len(package):])
        try:
            names.update(posix.listdir(self.disk()))
        except OSError:
            pass
        return sorted(names)

    def iterdir(self):
        """The Resources the directory holds."""
        if not self.is_dir():
            raise FileNotFoundError(2, 'No such directory', self.disk())  # noqa: F821
        return iter([self.joinpath(name) for name in self.names()])

    def is_file(self):
        """Whether it is a file: an archive item or one on disk."""
        return self.rel in self.archive.data or self.disk_file()

    def is_dir(self):
        """Whether it is a directory: a package, a directory of items or one on
        disk."""
        if not self.rel:
            return True
        prefix = self.rel + '/'
        rec = self.archive.modules.get(self.rel.replace('/', '.'))
        if rec is not None and rec[KIND] == 'p':
            return True
        for name in self.archive.data:
            if name.startswith(prefix):
                return True
        try:
            return posix.stat(self.disk()).st_mode & 0o170000 == 0o040000
        except OSError:
            return False

    def joinpath(self, *descendants):
        """The Resource `descendants` name below this one."""
        parts = [self.rel] if self.rel else []
        for descendant in descendants:
            parts.extend(p for p in str(descendant).split('/') if p and p != '.')
        return Resource(self.archive, '/'.join(parts))

    __truediv__ = joinpath

    def read_bytes(self):
        """The bytes of the file."""
        rec = self.archive.data.get(self.rel)
        if rec is not None:
            return self.archive.read(rec)
        with open(self.disk(), 'rb') as f:
            return f.read()

    def read_text(self, encoding=None, errors=None):
        """The text of the file."""
        with self.open('r', encoding=encoding, errors=errors) as f:
            return f.read()

    def open(self, mode='r', *args, **kwargs):
        """The file opened for reading, bytes ('rb') or text ('r')."""
        if mode not in ('r', 'rb'):
            raise ValueError('resources open for reading only, not %r' % mode)
        if self.rel not in self.archive.data:
            return open(self.disk(), mode, *args, **kwargs)
        import io
        stream = io.BytesIO(self.read_bytes())
        return stream if mode == 'rb' else io.TextIOWrapper(stream, *args, **kwargs)


def _importlib_frames(*functions):
    """Python 3 leaves its import machinery out of the traceback of an
    exception raised while a module runs: the frames of code in the files
    "<frozen importlib._bootstrap>" and "<frozen importlib._bootstrap_external>"
    up to a call of _call_with_frames_removed (all of them for an
    ImportError). The functions between importlib and a module's code
    get that file name, so that their frames are left out with it, and a
    traceback shows what python3's shows for a module in a directory."""
    for function in functions:
        function.__code__ = with_filename(function.__code__,
                                          '<frozen importlib._bootstrap_external>')


if PY3:
    _importlib_frames(_exec, _exec_site, ZotImporter.exec_module)


def _load_from_c():
    """On 2.7, ZotImporter.load_module becomes _zotinit's load (when the
    start-up module has it), bound as a method through C alone."""
    load = getattr(sys.modules.get('_zotinit'), 'load', None)
    if not PY3 and load is not None:
        method = type(ZotImporter.find_module)  # instancemethod
        ZotImporter.load_module = method(load, None, ZotImporter)


def install(work, package=None):
    """Puts the path hook first, so that archive items never reach the
    default import machinery. `work` is the work directory; `package`, when
    given, (path, source): the launcher's package file and how it is
    reached, RUNNING_FILE or the number of a descriptor open on it."""
    global workdir
    workdir = normalise(work)
    if package is not None:
        _sources[normalise(package[0])] = package[1]
    try:
        _crc32()
    except ImportError:
        pass  # an archive then reports it as damage
    _load_from_c()
    sys.path_hooks.insert(0, ZotImporter)
    for item in list(sys.path_importer_cache):
        if _split_item(item):
            del sys.path_importer_cache[item]
