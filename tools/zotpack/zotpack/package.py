"""The package writer and reader (--list).

A package is the entries' stored bytes, then the table of contents (one
record per entry: its size, position, stored and extracted lengths,
storage form and type code, then its NUL-terminated name, every integer
32-bit big-endian), then the 24-byte cookie (magic, package length, table
position and length, Python version); zotpack/contract.py holds the
layout. Positions count from the package's start. A package built for the
extraction cache ends its table with a cache-key entry without data, named
by the package's build hash (the first BUILD_HASH_LENGTH hexadecimal
digits of the SHA-256 of the package written without it); launchers that
know no cache skip it.
"""
import hashlib
import sys
import zlib

from zotpack import elf, target
from zotpack.base import Failure, native, to_bytes
from zotpack.contract import (COOKIE, COOKIE_MAGIC, FORM_NAMES, PLAIN, TOC_HEAD, TYPE_BINARY,
                              TYPE_CACHE_KEY, ZLIB)

MAX_PACKAGE = 2 ** 31 - 1  # a package's length and positions: the launcher holds them signed
MAX_LENGTH = 2 ** 32 - 1   # an entry's stored and extracted lengths
# The digits of a build hash (the launcher takes 16 to 64).
BUILD_HASH_LENGTH = 40


def package_bytes(entries, cache=False):
    """The package: entries' data, table of contents, cookie. `entries` are
    (type code, name, stored bytes, extracted size, storage form). With
    `cache`, the package asks the launcher for the extraction cache."""
    if cache:
        entries = list(entries) + [cache_key_entry(entries)]
    return assemble(entries)


def cache_key_entry(entries):
    """The entry asking for the extraction cache that ends the table of a
    package of `entries`: named by the build hash of the package without it."""
    return (TYPE_CACHE_KEY, build_hash(assemble(entries)), b'', 0, PLAIN)


def build_hash(plain):
    """The name of a package's cache directory: a hash of its bytes."""
    return hashlib.sha256(plain).hexdigest()[:BUILD_HASH_LENGTH]


def assemble(entries):
    """The package of `entries`, as package_bytes takes them."""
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
    """(name, bytes) of the package's binary entries that are stored plain
    or compressed (encrypted ones are passed over)."""
    with open(path, 'rb') as f:
        for typcd, cflag, ln, uln, pos, name in records:
            if chr(typcd) != TYPE_BINARY or cflag not in (PLAIN, ZLIB):
                continue
            f.seek(pos)
            data = f.read(ln)
            try:
                yield name, zlib.decompress(data) if cflag == ZLIB else data
            except zlib.error:
                continue
