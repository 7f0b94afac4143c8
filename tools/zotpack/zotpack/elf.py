"""The shared libraries an ELF file needs, and the C library version.

The libraries are found as the dynamic loader finds them, without running
any tool: the dynamic section of each file (read through its program
headers, as the loader does: DT_NEEDED, DT_RPATH, DT_RUNPATH, DT_SONAME,
strings from DT_STRTAB) and the loader's cache /etc/ld.so.cache.

The C library version a file needs is the newest "GLIBC_x.y" among its
version needs (DT_VERNEED, DT_VERNEEDNUM: a chain of Verneed records
(version, count, file name, offset of the first Vernaux, offset of the
next Verneed: 2+2+4+4+4 bytes) each with a chain of Vernaux records (hash,
flags, other, version name, offset of the next: 4+2+2+4+4 bytes), the
same in both ELF classes).

A needed name is searched, as glibc's loader does for a program that is
the file itself (what `ldd FILE` lists): a name holding '/' is a path;
an object already loaded under that name (asked for by it, or carrying it
as its SONAME) or the same file (device and inode) is taken again;
otherwise the DT_RPATH of the needing object, then of the object that
loaded that one, up to the file itself (only when the needing object has
no DT_RUNPATH; an object with a DT_RUNPATH has no DT_RPATH), then
LD_LIBRARY_PATH, then the needing object's DT_RUNPATH, then the cache,
then the system directories. $ORIGIN in a path is the directory of the
object that holds it; elements with $LIB or $PLATFORM are passed over.
A candidate of another ELF class, byte order or machine than the file is
passed over, as the loader does. The loader's hardware-capability
subdirectories (glibc-hwcaps/x86-64-v3, ...) are not searched: the
baseline library found in the directory itself is taken, which runs on
every processor.

Search paths are removed from the libraries a package carries
(without_search_paths): they name directories of the build machine
(pyenv's libpython and its extension modules carry DT_RUNPATH
/ROOT/lib), which the frozen program would search, on another machine,
for the C library's parts it does not carry. The package's own libraries
are found through LD_LIBRARY_PATH, which the launcher points at the work
directory. The entries are taken out of the dynamic array, the later
ones moved up, and DT_NULL entries fill the end; the strings stay unused.

The cache ("glibc-ld.so.cache1.1", possibly after the old "ld.so-1.7.0"
table) is a header (magic 20 bytes, entry count, string table length,
flags, extension offset, 3 unused words: 48 bytes) then entries of 24
bytes (flags, name offset, path offset, OS version: 32-bit; hardware
capabilities: 64-bit), in the byte order of the machine that wrote it;
string offsets count from the header's start.
"""
import io
import os
import struct
import sys

from zotpack.base import native

PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NULL, DT_NEEDED, DT_STRTAB, DT_STRSZ, DT_SONAME, DT_RPATH, DT_RUNPATH = 0, 1, 5, 10, 14, 15, 29
DT_VERNEED, DT_VERNEEDNUM = 0x6ffffffe, 0x6fffffff
# More version needs than any real file has: a damaged chain is cut there.
MAX_VERSION_NEEDS = 4096

CACHE = '/etc/ld.so.cache'
CACHE_MAGIC = b'glibc-ld.so.cache1.1'
OLD_CACHE_MAGIC = b'ld.so-1.7.0'
ELF_MAGIC = b'\x7fELF'
FLAG_TYPE_MASK, FLAG_ELF_LIBC6 = 0x00ff, 0x0003

# The multiarch directory names of Debian-style systems, by ELF machine.
MULTIARCH = {3: 'i386-linux-gnu', 62: 'x86_64-linux-gnu', 183: 'aarch64-linux-gnu',
             40: 'arm-linux-gnueabihf', 21: 'powerpc64le-linux-gnu', 22: 's390x-linux-gnu',
             243: 'riscv64-linux-gnu'}


class ElfError(Exception):
    """A file that starts as ELF but whose headers cannot be read."""


class ElfFile(object):
    """What the loader reads of a file: its kind (class, byte order,
    machine), DT_NEEDED names, DT_RPATH and DT_RUNPATH strings (None when
    absent), DT_SONAME and, for a program, its dynamic loader (PT_INTERP)."""

    def __init__(self, path, kind, needed, rpath, runpath, soname, interp=None, versions=(),
                 dynamic=None):
        self.path = path
        # (file offset, entry Struct, [(tag, value)] before DT_NULL) of the
        # dynamic array, None when there is none.
        self.dynamic = dynamic
        self.versions = list(versions)  # (file name, version name) of its version needs
        self.interp = interp
        self.kind = kind
        self.needed = needed
        self.rpath = rpath if runpath is None else None
        self.runpath = runpath
        self.soname = soname


def read(path):
    """The ElfFile of `path`, or None when it is not an ELF file; ElfError
    when its headers are damaged."""
    try:
        f = open(path, 'rb')
    except IOError:
        return None
    with f:
        ident = f.read(64)
        if ident[:4] != ELF_MAGIC:
            return None
        try:
            return _read(f, path, ident)
        except struct.error:
            raise ElfError('truncated headers')


def read_bytes(data, name):
    """The ElfFile of the file whose bytes are `data` (named `name` in
    messages), or None when it is not ELF; ElfError when damaged."""
    if data[:4] != ELF_MAGIC:
        return None
    try:
        return _read(io.BytesIO(data), name, data[:64])
    except struct.error:
        raise ElfError('truncated headers')


def without_search_paths(data, name):
    """`data`, the bytes of a file named `name` in messages, without the
    DT_RPATH and DT_RUNPATH entries of its dynamic array (the same bytes
    when it is not ELF or has none); ElfError when damaged."""
    obj = read_bytes(data, name)
    if obj is None or obj.dynamic is None:
        return data
    offset, entry, tags = obj.dynamic
    kept = [t for t in tags if t[0] not in (DT_RPATH, DT_RUNPATH)]
    if len(kept) == len(tags):
        return data
    array = (b''.join(entry.pack(*t) for t in kept)
             + entry.pack(DT_NULL, 0) * (len(tags) - len(kept)))
    return data[:offset] + array + data[offset + len(array):]


def glibc_needed(elf):
    """The newest C library version `elf` needs, as a tuple of numbers
    ((2, 35)), or None when it names none."""
    newest = None
    for _, name in elf.versions:
        if name.startswith('GLIBC_'):
            try:
                version = tuple(int(n) for n in name[len('GLIBC_'):].split('.'))
            except ValueError:
                continue
            newest = max(newest, version) if newest else version
    return newest


def newest_glibc(files):
    """(version, name) of the newest C library version that any of the ELF
    files `files` ((name, bytes) pairs) needs: the oldest C library a
    package of them runs on. None when none names a version; a file that is
    not ELF or is damaged is passed over."""
    newest = None
    for name, data in files:
        try:
            obj = read_bytes(data, name)
        except ElfError:
            continue
        version = obj and glibc_needed(obj)
        if version and (newest is None or version > newest[0]):
            newest = (version, name)
    return newest


def describe_glibc(newest):
    """A line's worth for newest_glibc's result."""
    if newest is None:
        return 'no C library version named'
    version, name = newest
    return 'glibc %s or newer (%s needs it)' % ('.'.join(str(n) for n in version), name)


def _read(f, path, ident):
    if len(ident) < 6:
        raise ElfError('truncated headers')
    cls, order = bytearray(ident[4:6])
    if cls not in (1, 2) or order not in (1, 2):
        raise ElfError('unknown ELF class or byte order')
    if len(ident) < (64 if cls == 2 else 52):
        raise ElfError('truncated headers')
    end = '<' if order == 1 else '>'
    machine = struct.unpack_from(end + 'H', ident, 18)[0]
    if cls == 2:
        phoff, = struct.unpack_from(end + 'Q', ident, 32)
        phentsize, phnum = struct.unpack_from(end + 'HH', ident, 54)
        phdr = struct.Struct(end + 'IIQQQQQQ')   # type, flags, offset, vaddr, paddr, filesz, ...
        fields = lambda h: (h[0], h[2], h[3], h[5])  # noqa: E731
        dyn = struct.Struct(end + 'qQ')
    else:
        phoff, = struct.unpack_from(end + 'I', ident, 28)
        phentsize, phnum = struct.unpack_from(end + 'HH', ident, 42)
        phdr = struct.Struct(end + 'IIIIIIII')   # type, offset, vaddr, paddr, filesz, ...
        fields = lambda h: (h[0], h[1], h[2], h[4])  # noqa: E731
        dyn = struct.Struct(end + 'iI')
    kind = (cls, order, machine)
    if phnum == 0:
        return ElfFile(path, kind, [], None, None, None)
    if phentsize < phdr.size:
        raise ElfError('program header entries of %d bytes' % phentsize)
    f.seek(phoff)
    table = f.read(phentsize * phnum)
    if len(table) < phentsize * phnum:
        raise ElfError('truncated program headers')
    loads, dynamic, interp = [], None, None
    for i in range(phnum):
        ptype, offset, vaddr, filesz = fields(phdr.unpack_from(table, i * phentsize))
        if ptype == PT_LOAD:
            loads.append((vaddr, filesz, offset))
        elif ptype == PT_DYNAMIC:
            dynamic = (offset, filesz)
        elif ptype == PT_INTERP:
            interp = (offset, filesz)
    if interp is not None:
        f.seek(interp[0])
        interp = native(f.read(interp[1]).partition(b'\0')[0])
    if dynamic is None:  # linked statically
        return ElfFile(path, kind, [], None, None, None, interp)
    f.seek(dynamic[0])
    raw = f.read(dynamic[1])
    tags = []
    for pos in range(0, len(raw) - dyn.size + 1, dyn.size):
        tag, val = dyn.unpack_from(raw, pos)
        if tag == DT_NULL:
            break
        tags.append((tag, val))
    values = dict(tags)
    if DT_STRTAB not in values:
        raise ElfError('a dynamic section without a string table')

    def offset_of(vaddr, what):
        """The file offset of the address `vaddr`, in a loaded segment."""
        for start, filesz, offset in loads:
            if start <= vaddr < start + filesz:
                return offset + vaddr - start
        raise ElfError('the %s lies outside the file' % what)

    f.seek(offset_of(values[DT_STRTAB], 'string table'))
    strings = f.read(values.get(DT_STRSZ, 0))

    def string(offset):
        if offset >= len(strings):
            raise ElfError('a string outside the string table')
        stop = strings.find(b'\0', offset)
        return native(strings[offset:stop if stop >= 0 else len(strings)])

    versions = []
    if values.get(DT_VERNEED):
        need, aux = struct.Struct(end + 'HHIII'), struct.Struct(end + 'IHHII')
        at = offset_of(values[DT_VERNEED], 'version needs table')
        for _ in range(min(values.get(DT_VERNEEDNUM, 0), MAX_VERSION_NEEDS)):
            f.seek(at)
            _, count, vn_file, vn_aux, vn_next = need.unpack(f.read(need.size))
            where = at + vn_aux
            for _ in range(min(count, MAX_VERSION_NEEDS)):
                f.seek(where)
                _, _, _, vna_name, vna_next = aux.unpack(f.read(aux.size))
                versions.append((string(vn_file), string(vna_name)))
                if not vna_next:
                    break
                where += vna_next
            if not vn_next:
                break
            at += vn_next
    needed = [string(v) for t, v in tags if t == DT_NEEDED]
    opt = lambda tag: string(values[tag]) if tag in values else None  # noqa: E731
    return ElfFile(path, kind, needed, opt(DT_RPATH), opt(DT_RUNPATH), opt(DT_SONAME), interp,
                   versions, (dynamic[0], dyn, tags))


def read_cache(path=CACHE):
    """{name: [path, ...]} of the loader's cache, in the cache's order; the
    entries for the baseline processor only (no hardware capabilities).
    An absent or unreadable cache is empty."""
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except IOError:
        return {}
    start = 0
    if data.startswith(OLD_CACHE_MAGIC):
        count, = struct.unpack_from('=I', data, len(OLD_CACHE_MAGIC) + 1)
        start = len(OLD_CACHE_MAGIC) + 1 + 4 + count * 12
        start = (start + 7) & ~7
    if data[start:start + len(CACHE_MAGIC)] != CACHE_MAGIC:
        return {}
    # The byte order is the writer's: the one under which the string
    # table's length is no longer than the file.
    for end in '<>':
        count, strlen = struct.unpack_from(end + 'II', data, start + 20)
        if start + 48 + count * 24 <= len(data):
            break
    else:
        return {}
    out = {}
    entry = struct.Struct(end + 'iIIIQ')

    def string(offset):
        offset += start
        stop = data.find(b'\0', offset)
        return native(data[offset:stop]) if 0 <= offset < len(data) and stop >= 0 else None

    for i in range(count):
        flags, key, value, _, hwcap = entry.unpack_from(data, start + 48 + i * 24)
        if (flags & FLAG_TYPE_MASK) != FLAG_ELF_LIBC6 or hwcap:
            continue
        name, where = string(key), string(value)
        if name and where:
            out.setdefault(name, []).append(where)
    return out


def system_dirs(kind):
    """The loader's built-in directories for files of `kind`."""
    triplet = MULTIARCH.get(kind[2])
    dirs = ['/lib/' + triplet, '/usr/lib/' + triplet] if triplet else []
    if kind[0] == 2:
        dirs += ['/lib64', '/usr/lib64']
    return dirs + ['/lib', '/usr/lib']


def split_path(value, origin, separators=':'):
    """The directories of a search path string; $ORIGIN (or ${ORIGIN}) is
    `origin`; an element naming $LIB or $PLATFORM is left out; an empty
    element is the current directory."""
    for sep in separators[1:]:
        value = value.replace(sep, separators[0])
    dirs = []
    for d in value.split(separators[0]):
        d = d.replace('${ORIGIN}', origin).replace('$ORIGIN', origin)
        if '$' in d and any(t in d for t in ('LIB', 'PLATFORM')):
            continue
        dirs.append(d)
    return dirs


class Resolver(object):
    """Finds the libraries files need. `environ` is the build's environment
    (its LD_LIBRARY_PATH), `cache` the parsed loader cache; the dynamic
    loader, loaded before any library, is the one of `program`."""

    def __init__(self, environ=None, cache=None, program=sys.executable):
        environ = os.environ if environ is None else environ
        self.library_path = environ.get('LD_LIBRARY_PATH')
        self.cache = read_cache() if cache is None else cache
        self.files = {}
        try:
            exe = self.elf(program)
            self.loader = exe and exe.interp and self.elf(exe.interp)
        except ElfError:
            self.loader = None

    def elf(self, path):
        """The ElfFile of `path` (read once), None for a file that is not ELF."""
        if path not in self.files:
            self.files[path] = read(path)
        return self.files[path]

    def candidate(self, path, kind):
        """`path` when it is a readable ELF file of `kind`."""
        try:
            elf = self.elf(path)
        except ElfError:
            return None
        return path if elf is not None and elf.kind == kind else None

    def search(self, name, needer, loaders, kind):
        """The path the loader takes for `name` needed by `needer`, whose
        loaders (the objects that loaded it, up to the file) are `loaders`;
        None when it is not found."""
        if '/' in name:
            return self.candidate(name, kind)
        dirs = []
        origin = lambda o: os.path.dirname(os.path.abspath(o.path))  # noqa: E731
        if needer.runpath is None:
            for obj in [needer] + loaders:
                if obj.rpath is not None:
                    dirs += split_path(obj.rpath, origin(obj))
        if self.library_path:
            dirs += split_path(self.library_path, origin(([needer] + loaders)[-1]), ':;')
        if needer.runpath is not None:
            dirs += split_path(needer.runpath, origin(needer))
        for d in dirs:
            found = self.candidate(os.path.join(d, name), kind)
            if found:
                return found
        for path in self.cache.get(name, ()):
            found = self.candidate(path, kind)
            if found:
                return found
        for d in system_dirs(kind):
            found = self.candidate(os.path.join(d, name), kind)
            if found:
                return found
        return None

    def needs(self, path):
        """([(name needed, path found)], [(name not found, needer path)]) for
        the file `path` run as a program, in the loader's order (breadth
        first); ElfError when a file's headers cannot be read."""
        top = self.elf(path)
        if top is None:
            return [], []
        loaded = [(top, [])]   # (object, its loaders nearest first)
        names = {}             # name asked for, or SONAME -> path
        ids = {}               # (device, inode) -> path
        found, missing = [], []

        def remember(obj, asked):
            for n in (asked, obj.soname):
                if n:
                    names.setdefault(n, obj.path)
            try:
                st = os.stat(obj.path)
                ids.setdefault((st.st_dev, st.st_ino), obj.path)
            except OSError:
                pass

        remember(top, None)
        if self.loader and self.loader.kind == top.kind:
            remember(self.loader, self.loader.path)
        i = 0
        while i < len(loaded):
            obj, loaders = loaded[i]
            i += 1
            for name in obj.needed:
                if name in names:
                    continue
                where = self.search(name, obj, loaders, top.kind)
                if where is None:
                    missing.append((name, obj.path))
                    names[name] = None
                    continue
                st = os.stat(where)
                same = ids.get((st.st_dev, st.st_ino))
                if same:
                    names[name] = same
                    continue
                found.append((name, where))
                lib = self.elf(where)
                remember(lib, name)
                loaded.append((lib, [obj] + loaders))
        return found, missing
