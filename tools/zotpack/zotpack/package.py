# The package writer and reader. A package is the entries' stored bytes,
# then the table of contents (one record per entry: its size, position,
# stored and extracted lengths, storage form and type code, then its
# NUL-terminated name, every integer 32-bit big-endian), then the 24-byte
# cookie (magic, package length, table position and length, Python
# version, as zotpack/target.py encodes it). Positions count from the
# package's start; see the README's
# "Package format". A package built for the extraction cache ends its table
# with a 'c' entry without data, named by the package's build hash (the
# first 40 hexadecimal digits of the SHA-256 of the package written without
# it); launchers that know no cache skip it.
import hashlib
import struct
import sys
import zlib

from zotpack import Failure, elf, native, target, to_bytes
from zotpack.storage import FORM_NAMES, PLAIN, ZLIB

COOKIE_MAGIC = b'ZOT\x0c\x0b\x0a\x0b\x0e'
COOKIE = struct.Struct('>8sIIII')
TOC_HEAD = struct.Struct('>IIIIBB')
assert COOKIE.size == 24 and TOC_HEAD.size == 18
MAX_PACKAGE = 2 ** 31 - 1  # a package's length and positions: the launcher holds them signed
MAX_LENGTH = 2 ** 32 - 1   # an entry's stored and extracted lengths


CACHE_KEY = 'c'


def package_bytes(entries, cache=False):
    """The package: entries' data, table of contents, cookie. `entries` are
    (type code, name, stored bytes, extracted size, storage form). With
    `cache`, the package asks the launcher for the extraction cache."""
    plain = assemble(entries)
    if not cache:
        return plain
    return assemble(list(entries) + [(CACHE_KEY, build_hash(plain), b'', 0, 0)])


def build_hash(plain):
    """The name of a package's cache directory: a hash of its bytes."""
    return hashlib.sha256(plain).hexdigest()[:40]


def assemble(entries):
    data = []
    table = []
    pos = 0
    for typcd, name, stored, ulen, form in entries:
        name = to_bytes(name)
        rec = TOC_HEAD.pack(TOC_HEAD.size + len(name) + 1, pos, len(stored), ulen, form,
                            ord(typcd)) + name + b'\0'
        table.append(rec)
        data.append(stored)
        pos += len(stored)
    toc = b''.join(table)
    plen = pos + len(toc) + COOKIE.size
    return b''.join(data) + toc + COOKIE.pack(COOKIE_MAGIC, plen, pos, len(toc), target.pyvers())


def read_table(path):
    """(package start, cookie fields, records) of a package file."""
    try:
        with open(path, 'rb') as f:
            f.seek(0, 2)
            size = f.tell()
            if size < COOKIE.size:
                raise Failure('not a zot package: %s' % path)
            f.seek(size - COOKIE.size)
            magic, plen, toc, toclen, pyvers = COOKIE.unpack(f.read(COOKIE.size))
            if magic != COOKIE_MAGIC or plen > size or toc + toclen > plen - COOKIE.size:
                raise Failure('not a zot package: %s' % path)
            start = size - plen
            f.seek(start + toc)
            table = f.read(toclen)
    except (IOError, OSError) as e:
        raise Failure('cannot read %s: %s' % (path, e.strerror))
    records = []
    at = 0
    while at < len(table):
        if at + TOC_HEAD.size > len(table):
            raise Failure('malformed table of contents in %s' % path)
        slen, pos, ln, uln, cflag, typcd = TOC_HEAD.unpack_from(table, at)
        if slen < TOC_HEAD.size + 1 or at + slen > len(table):
            raise Failure('malformed table of contents in %s' % path)
        name = native(table[at + TOC_HEAD.size:at + slen].split(b'\0', 1)[0])
        records.append((typcd, cflag, ln, uln, start + pos, name))
        at += slen
    return start, (plen, toc, toclen, pyvers), records


def list_package(path, out=None):
    """Prints the table of a package file and its cookie (--list)."""
    out = out or sys.stdout
    start, (plen, toc, toclen, pyvers), records = read_table(path)
    out.write('%s: package at offset %d, %d bytes\n' % (path, start, plen))
    out.write('cookie: length %d, table at %d, table length %d, pyvers %d\n'
              % (plen, toc, toclen, pyvers))
    out.write('%-4s %-5s %10s %10s %10s  %s\n'
              % ('type', 'form', 'stored', 'extracted', 'offset', 'name'))
    for typcd, cflag, ln, uln, pos, name in records:
        out.write('%-4s %-5s %10d %10d %10d  %s\n'
                  % (chr(typcd), FORM_NAMES.get(cflag, str(cflag)), ln, uln, pos, name))
    out.write('runs on: %s\n' % elf.describe_glibc(elf.newest_glibc(binaries(path, records))))


def binaries(path, records):
    """(name, bytes) of the package's 'b' entries that are stored plain or
    compressed (encrypted ones are passed over)."""
    with open(path, 'rb') as f:
        for typcd, cflag, ln, uln, pos, name in records:
            if chr(typcd) != 'b' or cflag not in (PLAIN, ZLIB):
                continue
            f.seek(pos)
            data = f.read(ln)
            try:
                yield name, zlib.decompress(data) if cflag == ZLIB else data
            except zlib.error:
                continue
