"""The per-user build cache of a build's costly steps.

The results of those steps (the finder's reading of a module, compiled
modules, stripped libraries, zlib streams) are kept between builds, so
that a build whose inputs did not change reads them back instead of
computing them. A result taken from the cache is the same bytes the step
would compute: an output is byte-identical with and without the cache.

Place: $XDG_CACHE_HOME/zotpack/build (an absolute XDG_CACHE_HOME), else
~/.cache/zotpack/build; directories are created private (0700). The
cache is not used (the build warns and goes on without it) when its
directory is a symbolic link, belongs to another user or is open to other
users, or when a directory above it, up to "/", is out of the user's
hands: it must belong to root or to the user and be writable by no one
else unless it is sticky (OpenSSH's StrictModes). Whoever could rename a
directory above the cache could swap its entries for their own during a
build; once every directory above is out of their reach, entries are
read by path, along the directory's canonical path. `--no-build-cache`
builds without it, `--clear-build-cache` removes it.

An entry is the file v2/NS/KK/REST below it, NS the step, KKREST the hex
SHA-512 (its first 256 bits; SHA-512 runs 1.5-2x faster than SHA-256 on
64-bit machines) of everything that decides the result: the step, the
input bytes, the options, the identity of the tool or library that
computes it, and the tool's own sources (every file of the zotpack
package), so that a changed tool never takes an older tool's results.
The file is a 52-byte header (magic "ZOTBC02" and a newline, the
payload's length as a 64-bit and its CRC-32 as a 32-bit integer,
big-endian, then the entry's key as 32 bytes), then the payload. It is
written under a temporary name in its directory and renamed, so a reader
sees an entry whole or not at all. An entry whose header, length,
checksum or key does not hold is never used (a copied or renamed entry
is a miss, never another key's result): the step runs again and the
entry is written anew.
"""
import binascii
import errno
import hashlib
import os
import shutil
import stat
import struct
import sys
import tempfile
import zlib

from zotpack import interrupt, target
from zotpack.base import Failure, to_bytes
from zotpack.progress import warn

MAGIC = b'ZOTBC02\n'
HEADER = struct.Struct('>8sQI32s')
FORMAT = 'v2'
# The files of the tool's package that make up its identity.
TOOL_SOURCE_SUFFIXES = ('.py', '.ini', '.c')


def location(environ=None):
    """The cache directory for this user."""
    environ = os.environ if environ is None else environ
    base = environ.get('XDG_CACHE_HOME')
    if not base or not os.path.isabs(base):
        home = environ.get('HOME') or os.path.expanduser('~')
        base = os.path.join(home, '.cache')
    return os.path.join(base, 'zotpack', 'build')


def private_dir(path):
    """Creates `path` (and its missing parents) private to the user; None
    when it is fit for the cache, else why not."""
    try:
        os.makedirs(path, 0o700)
    except OSError as e:
        if e.errno != errno.EEXIST:
            return 'cannot create it: %s' % e.strerror
    try:
        st = os.lstat(path)
    except OSError as e:
        return 'cannot read it: %s' % e.strerror
    if stat.S_ISLNK(st.st_mode):
        return 'it is a symbolic link'
    if not stat.S_ISDIR(st.st_mode):
        return 'it is not a directory'
    if st.st_uid != os.getuid():
        return 'it belongs to another user'
    if st.st_mode & 0o077:
        return 'it is open to other users (mode %04o)' % stat.S_IMODE(st.st_mode)
    return unsafe_above(path)


def unsafe_above(path):
    """None when every directory above `path` (its canonical path), up to
    "/", belongs to root or to the user and is writable by no one else
    unless sticky; else which one is not, and why."""
    real = os.path.realpath(path)
    parts = real.split('/')[1:-1]
    here = '/'
    for i in range(len(parts) + 1):
        if i:
            here = '/' + '/'.join(parts[:i])
        try:
            st = os.lstat(here)
        except OSError as e:
            return '%s cannot be read: %s' % (here, e.strerror)
        if not stat.S_ISDIR(st.st_mode):
            return '%s is not a directory' % here
        if st.st_uid not in (0, os.getuid()):
            return '%s belongs to another user' % here
        if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
            return '%s may be written by other users' % here
    return None


_tool_identity = []


def tool_identity(package_dir=None):
    """The hash of the tool's own sources: every file of the zotpack
    package (`package_dir`, this one by default) that decides what a step
    computes, by name and content."""
    if package_dir is None and _tool_identity:
        return _tool_identity[0]
    top = package_dir or os.path.dirname(os.path.abspath(__file__))
    h = hashlib.sha512()
    for d, dirs, files in sorted(os.walk(top)):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(TOOL_SOURCE_SUFFIXES):
                continue
            path = os.path.join(d, name)
            with open(path, 'rb') as f:
                data = f.read()
            rel = os.path.relpath(path, top).encode('utf-8')
            h.update(b'%d:' % len(rel) + rel + b'%d:' % len(data))
            h.update(data)
    identity = h.hexdigest()[:64]
    if package_dir is None:
        _tool_identity.append(identity)
    return identity


def key(*parts):
    """The key of `parts` (strings or bytes), each length-prefixed so that
    no two lists of parts share a key, and of the tool's sources."""
    h = hashlib.sha512()
    for p in (tool_identity(),) + parts:
        p = to_bytes(p)
        h.update(('%d:' % len(p)).encode('ascii'))
        h.update(p)
    return h.hexdigest()[:64]


class Cache(object):
    """The build cache at `root`; with root None, a cache that holds
    nothing (every step computes its result)."""

    def __init__(self, root=None):
        self.root = root
        self.hits = self.misses = 0
        self.written = 0  # entries written: the temporary names' counter

    @classmethod
    def open(cls, enabled=True, environ=None):
        """The user's cache, or a disabled one when `enabled` is false or
        the directory is not fit (with a warning saying why)."""
        if not enabled:
            return cls(None)
        root = location(environ)
        why = private_dir(root)
        if why:
            warn('build cache %s not used: %s' % (root, why))
            return cls(None)
        # Read along its canonical path, every directory of which was checked.
        return cls(os.path.realpath(root))

    def path(self, ns, k):
        """The file of entry `k` of step `ns`."""
        return os.path.join(self.root, FORMAT, ns, k[:2], k[2:])

    def get(self, ns, k):
        """The payload of entry `k` of step `ns`, or None when it is absent
        or damaged."""
        if self.root is None:
            return None
        try:
            with open(self.path(ns, k), 'rb') as f:
                data = f.read()
        except IOError:
            return None
        if len(data) < HEADER.size:
            return None
        magic, length, crc, recorded = HEADER.unpack_from(data)
        payload = data[HEADER.size:]
        if (magic != MAGIC or length != len(payload) or recorded != binascii.unhexlify(k)
                or crc != zlib.crc32(payload) & 0xffffffff):
            return None
        return payload

    def put(self, ns, k, payload):
        """Writes entry `k` of step `ns`; a cache that cannot be written is
        left alone for the rest of the build, with a warning."""
        if self.root is None:
            return
        final = self.path(ns, k)
        d = os.path.dirname(final)
        with interrupt.held():  # an entry is written whole, or not at all
            tmp = None
            try:
                if not os.path.isdir(d):
                    try:
                        os.makedirs(d, 0o700)
                    except OSError as e:
                        if e.errno != errno.EEXIST:
                            raise
                # Named by this process: only a dead one's leftover can be there.
                self.written += 1
                tmp = os.path.join(d, '.tmp-%d-%d' % (os.getpid(), self.written))
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
                with os.fdopen(fd, 'wb') as f:
                    f.write(HEADER.pack(MAGIC, len(payload), zlib.crc32(payload) & 0xffffffff,
                                        binascii.unhexlify(k)))
                    f.write(payload)
                os.rename(tmp, final)
                tmp = None
            except (IOError, OSError) as e:
                warn('cannot write to the build cache %s: %s; building without it'
                     % (self.root, e.strerror or e))
                self.root = None
            finally:
                if tmp is not None:
                    try:
                        os.unlink(tmp)
                    except OSError:
                        pass

    def through(self, ns, parts, compute):
        """The result of `compute()` (a string), taken from the cache under
        the key of `parts` when it is there, else computed and kept."""
        if self.root is None:
            return compute()
        k = key(ns, *parts)
        payload = self.get(ns, k)
        if payload is not None:
            self.hits += 1
            return payload
        self.misses += 1
        payload = compute()
        self.put(ns, k, payload)
        return payload


def clear(environ=None):
    """Removes the user's build cache: renamed away first, so that a build
    running meanwhile sees it whole or not at all."""
    root = location(environ)
    try:
        st = os.lstat(root)
    except OSError as e:
        if e.errno == errno.ENOENT:
            sys.stdout.write('zotpack: no build cache at %s\n' % root)
            return
        raise Failure('cannot clear the build cache %s: %s' % (root, e.strerror))
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        raise Failure('cannot clear the build cache %s: it is not a directory of yours' % root)
    parent = os.path.dirname(root)
    with interrupt.held():
        try:
            doomed = tempfile.mkdtemp(prefix='.cleared-', dir=parent)
            os.rename(root, os.path.join(doomed, 'build'))
        except OSError as e:
            raise Failure('cannot clear the build cache %s: %s' % (root, e.strerror))
    shutil.rmtree(doomed, ignore_errors=True)
    sys.stdout.write('zotpack: removed the build cache %s\n' % root)


def file_identity(path):
    """A string that changes when the file at `path` (links followed) is
    replaced: its real path, size and modification time."""
    real = os.path.realpath(path)
    st = os.stat(real)
    return '%s:%d:%r' % (real, st.st_size, st.st_mtime)


def python_identity():
    """What decides the code objects this interpreter compiles: its version
    and build, its marshal magic number and whether it optimises."""
    return '%s:%r:%d' % (sys.version, target.MAGIC, sys.flags.optimize)


def source_identity(module_file):
    """The hash of a module's source, for the results that module's code
    computes: a changed tool does not take the old tool's results."""
    path = module_file[:-1] if module_file.endswith(('.pyc', '.pyo')) else module_file
    with open(path, 'rb') as f:
        return hashlib.sha512(f.read()).hexdigest()[:64]
