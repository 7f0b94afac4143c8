"""The modules an extension module's code imports, read from its strings.

The code of an extension module hands the import machinery the names of
the modules it imports as strings of the library: Cython's modules hold
every module they import (and their own name, and qualified names below
it) in their string table, NUL-terminated; cffi's compiled modules name
`_cffi_backend`; Rust's (PyO3) hold the names in a block of strings glued
together without terminators ("cryptography.x509cryptography.utilsThe").

Two kinds of string are read, both as plain byte searches (no parse of
the ELF file: the strings may sit in any section):

  dotted names   every run of identifier characters and dots that starts
                 with "TOP." (TOP the extension's top-level package) right
                 after a NUL, or anywhere in a library built by Rust's
                 compiler (which holds the text of its standard library's
                 panics, "Option::unwrap()"), whose strings are glued;
                 the finder takes the longest prefix of it that names a
                 module on disk, a glued tail cut where a module name
                 ends. In C strings a name after other text is prose (a
                 docstring's "see scipy.signal"), no import.
  whole strings  a name between NULs (`\\0_elementpath\\0`): a module of
                 the extension's own package imported by a relative
                 import, or a module that the rules name; and a dotted
                 name between NULs whose first part names a module or
                 package below a package enclosing the extension
                 (`\\0utils._typedefs\\0` in sklearn.metrics._dist_metrics:
                 Cython's `from ..utils._typedefs cimport ...`); and a
                 dotted name between NULs of another top-level package
                 that names a module whole, every part of it
                 (`\\0scipy.linalg.cython_blas\\0` in sklearn's Cython
                 modules: `from scipy.linalg.cython_blas cimport ...`)
"""
import re

from zotpack.base import native

DOTTED_TAIL = re.compile(br'[A-Za-z0-9_.]*')


# What a library built by Rust's compiler holds: its standard library's
# panic message.
RUST_MARK = b'Option::unwrap()'


def dotted_texts(data, top):
    """The distinct texts of `data` (bytes) that start with `top` + '.' and
    run on over identifier characters and dots, trailing dots cut, as
    native strings (str on 2.7 too: they become module names), sorted:
    those right after a NUL, or all of them when `data` is glued (see the
    header)."""
    needle = top.encode('ascii') + b'.'
    glued = RUST_MARK in data
    found = set()
    start = data.find(needle)
    while start >= 0:
        if not glued and start > 0 and data[start - 1:start] != b'\0':
            start = data.find(needle, start + 1)
            continue
        end = DOTTED_TAIL.match(data, start + len(needle)).end()
        text = data[start:end].rstrip(b'.')
        if len(text) > len(needle) - 1:
            found.add(native(text))
        start = data.find(needle, start + 1)
    return sorted(found)


WHOLE_DOTTED = re.compile(br'[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)+\Z')


def relative_texts(data, first):
    """The distinct whole strings of `data` (between NULs) that are dotted
    names whose first part is `first`, sorted."""
    needle = b'\0' + first.encode('ascii') + b'.'
    found = set()
    start = data.find(needle)
    while start >= 0:
        end = data.find(b'\0', start + 1)
        text = data[start + 1:end] if end > 0 else b''
        if WHOLE_DOTTED.match(text):
            found.add(native(text))
        start = data.find(needle, start + 1)
    return sorted(found)


WHOLE_DOTTED_STRING = re.compile(br'\0([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+)(?=\0)')


def foreign_texts(data, top):
    """The distinct whole strings of `data` (between NULs) that are dotted
    names whose first part is not `top`, sorted."""
    found = set()
    for m in WHOLE_DOTTED_STRING.finditer(data):
        text = native(m.group(1))
        if text.partition('.')[0] != top:
            found.add(text)
    return sorted(found)


def holds_string(data, name):
    """Whether `data` holds `name` as a whole NUL-terminated string."""
    return (b'\0' + name.encode('ascii') + b'\0') in data


def resolve(text, names_below):
    """The module a dotted text of an extension names: the longest prefix
    of it whose parts name modules on disk, where a part that is not a
    module's name but begins with one (a glued string) ends the name at
    that module. `names_below(dotted)` gives the names of the modules and
    packages directly below the package `dotted` (empty when it is none).
    Returns the top-level name alone when no part below it resolves."""
    parts = text.split('.')
    current = parts[0]
    for part in parts[1:]:
        below = names_below(current)
        if part in below:
            current += '.' + part
            continue
        glued = [n for n in below if part.startswith(n)]
        if glued:
            current += '.' + max(glued, key=len)
        break
    return current
