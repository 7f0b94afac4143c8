"""The facts the build tool shares with the launcher.

Each is written once on this side: the package's cookie and table of contents, the storage forms
and type codes of its entries, the interpreters the tool freezes for and
what a package records of each, the extraction cache's root, and what the
launcher hands the program (the work-directory variable, the module
archive's sys.path item).

Facts that the modules run inside a program (runtime/) use are taken from
there: the storage forms, the key length and the sys.path item's
separator from the importer (_zotimport), the work-directory variable from
the bootstrap (_zotboot, read from its source: importing it would
bootstrap this process). facts() lists them all, one "NAME VALUE" line
each, as the launcher's own list is printed, so that a test holds the two
sides equal.

A package ends with its cookie, COOKIE (24 bytes, integers 32-bit
big-endian): the magic COOKIE_MAGIC, the package's length, the table's
position and length (positions count from the package's start) and the
version of the interpreter it was built for (pyvers). The table holds one
record per entry: TOC_HEAD (18 bytes: the record's length, the entry's
position, stored and extracted lengths, storage form and type code) then
the entry's NUL-terminated name.
"""
import ast
import binascii
import os
import struct

from zotpack.base import RUNTIME_DIR
from zotpack.runtime import _zotimport

COOKIE_MAGIC = b'ZOT\x0c\x0b\x0a\x0b\x0e'
COOKIE = struct.Struct('>8sIIII')
TOC_HEAD = struct.Struct('>IIIIBB')
assert COOKIE.size == 24 and TOC_HEAD.size == 18

# Storage forms of entries and archive items, and their names in listings.
PLAIN, ZLIB, AES_ZLIB = _zotimport.PLAIN, _zotimport.ZLIB, _zotimport.AES_ZLIB
FORM_NAMES = {PLAIN: 'plain', ZLIB: 'zlib', AES_ZLIB: 'aes'}
# The length of the key before an AES_ZLIB entry's cipher text.
KEY_LENGTH = _zotimport.KEY_LENGTH

# Type codes of entries.
TYPE_BINARY = 'b'          # a file of the work directory (a shared library, ...)
TYPE_DATA = 'x'            # the same (a data file)
TYPE_ARCHIVE_FILE = 'Z'    # the same
TYPE_OPTION = 'o'          # an interpreter option, in the name
TYPE_MODULE = 'm'          # a compiled module the launcher runs before any script
TYPE_MODULE_ALT = 'M'      # the same
TYPE_MODULE_ARCHIVE = 'z'  # a module archive, left in the package, put on sys.path
TYPE_SCRIPT = 's'          # a script's source text, ending in a NUL
TYPE_CACHE_KEY = 'c'       # the extraction cache asked for: the build hash, in the name
# Their names in facts(), in its order.
TYPE_NAMES = ((TYPE_BINARY, 'binary'), (TYPE_DATA, 'data'), (TYPE_ARCHIVE_FILE, 'archive_file'),
              (TYPE_OPTION, 'option'), (TYPE_MODULE, 'module'), (TYPE_MODULE_ALT, 'module_alt'),
              (TYPE_MODULE_ARCHIVE, 'module_archive'), (TYPE_SCRIPT, 'script'),
              (TYPE_CACHE_KEY, 'cache_key'))

# The interpreters the tool freezes for, as (major, minor), in order.
SUPPORTED = ((2, 7),) + tuple((3, minor) for minor in range(6, 14))

# The extraction cache's root: this directory below $XDG_CACHE_HOME (an
# absolute path), else below $HOME/.cache.
CACHE_ROOT = 'zot'

# Where the bootstrap names the variable of the work directory.
BOOT_MODULE = '_zotboot'
PASS2_NAME = 'PASS2_VARIABLE'
# Where it names the variable saying how the package is reached, and the
# source that stands for the running file.
PACKAGE_NAME = 'PACKAGE_VARIABLE'
RUNNING_FILE_NAME = 'RUNNING_FILE'


def supported(version):
    """Whether the tool freezes for the interpreter `version` ((major, minor, ...))."""
    return tuple(version[:2]) in SUPPORTED


def version_text(version):
    """'MAJOR.MINOR' of `version`."""
    return '%d.%d' % tuple(version[:2])


def supported_text():
    """The supported versions in words, a range per major version:
    '2.7 or 3.6-3.13'."""
    spans = []
    for version in SUPPORTED:
        if spans and spans[-1][1][0] == version[0]:
            spans[-1][1] = version
        else:
            spans.append([version, version])
    return ' or '.join(version_text(first) if first == last else
                       '%s-%s' % (version_text(first), version_text(last))
                       for first, last in spans)


def pyvers(version):
    """The cookie's version value for (major, minor): 2.x is major*10+minor
    (27), 3.x major*100+minor (306 ... 313); the launcher reads a value
    below 100 as the first form, above as the second."""
    major, minor = version[:2]
    return major * 10 + minor if major == 2 else major * 100 + minor


def header_size(version):
    """The length of a compiled module's header for (major, minor): its
    magic number, then the words of a .pyc file's header, which a package
    leaves zero (2.x: time stamp, 8 in all; 3.3-3.6: time stamp and source
    size, 12; 3.7 on: flags, time stamp and size, 16)."""
    if version[0] == 2:
        return 8
    return 12 if tuple(version[:2]) < (3, 7) else 16


def library_name(version):
    """The file name of the interpreter library of (major, minor), which
    the launcher loads: libpythonX.Y.so.1.0, for 3.6 and 3.7
    libpython3.Ym.so.1.0 (their ABI flag)."""
    major, minor = version[:2]
    abi = 'm' if major == 3 and minor <= 7 else ''
    return 'libpython%d.%d%s.so.1.0' % (major, minor, abi)


def runtime_constant(module, name):
    """The value of the top-level constant `name` of the runtime module
    `module`, read from its source without running it."""
    path = os.path.join(RUNTIME_DIR, module + '.py')
    with open(path, 'rb') as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1
                and getattr(node.targets[0], 'id', None) == name):
            return ast.literal_eval(node.value)
    raise LookupError('%s sets no %s' % (path, name))


def facts():
    """Every fact shared with the launcher, as (NAME, VALUE) text pairs in
    the launcher's order: VALUE as its list prints it."""
    out = [('cookie.magic', binascii.hexlify(COOKIE_MAGIC).decode('ascii')),
           ('cookie.size', str(COOKIE.size)),
           ('toc.fixed', str(TOC_HEAD.size))]
    out += [('form.' + FORM_NAMES[form], str(form)) for form in sorted(FORM_NAMES)]
    out.append(('key.length', str(KEY_LENGTH)))
    out += [('type.' + name, code) for code, name in TYPE_NAMES]
    out += [('cache.root', CACHE_ROOT),
            ('env.pass2', runtime_constant(BOOT_MODULE, PASS2_NAME)),
            ('env.package', '%s %s' % (runtime_constant(BOOT_MODULE, PACKAGE_NAME),
                                       runtime_constant(BOOT_MODULE, RUNNING_FILE_NAME))),
            ('archive.item_separator', _zotimport.ITEM_SEPARATOR)]
    out += [('version', '%s %d %s %d' % (version_text(v), pyvers(v), library_name(v),
                                         header_size(v)))
            for v in SUPPORTED]
    return out
