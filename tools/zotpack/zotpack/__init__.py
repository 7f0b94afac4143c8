# zotpack: freezes a Python 2.7 or 3.6-3.13 program into one executable
# for the zot launcher, or into an executable and its side file NAME.pkg.
#
# The tool runs under the interpreter it freezes for, so that modules are
# compiled by its compiler and marshalled in its format: every module here
# runs on 2.7 and 3.6 and later alike. Entry names, file contents and
# everything hashed or packed are bytes; names the tool handles are the
# interpreter's native strings, converted at those boundaries by
# to_bytes and native. Its modules, by job:
#
#   cli        the command line: one parse, then the re-execution under
#              --python or with the flags the build needs
#   finder     the program's imports, found with the standard module finder
#              and completed by the per-package rules
#   rules      the per-package rules: rules.ini beside it, --rules files
#   data       package data and distribution metadata
#   collect    what the program needs beside its modules: extension
#              modules, shared libraries, data files
#   elf        the libraries an ELF file needs, found as the dynamic loader
#              finds them
#   buildcache the per-user cache of the build's costly steps
#   storage    the storage forms of entries and archive items
#   archive    the module archive writer (runtime/_zotimport reads it)
#   package    the package writer and reader (--list)
#   missing    the report of modules not found
#   output     writing the outputs atomically
#   progress   the progress line on a terminal
#   target     the interpreter frozen for: its version, compiled-module
#              header, library name and the start-up zip of 3.x packages
#   build      the build from a parsed command line to the written outputs
#   runtime/   the modules put into every package: the importer, the
#              bootstrap and the run-time fixes (_zotfixes)
#
# The same inputs give the same output bytes: entries are sorted, compiled
# modules carry a zero time stamp, nothing records the build's time or
# place. Only --encrypt's keys are fresh random bytes on every run.
import os
import sys

VERSION = '1.0'
PY3 = sys.version_info[0] >= 3
# The interpreters the tool freezes for, as (major, minor).
SUPPORTED = ((2, 7),) + tuple((3, minor) for minor in range(6, 14))
# The directory holding this package; the program's module search never
# looks there.
TOOL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNTIME_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'runtime')


class Failure(Exception):
    """An error that ends the run with a message and status 1."""


# The progress line (progress.Progress) while one is shown: messages blank
# it first.
status_line = None


def say(msg):
    line = 'zotpack: %s\n' % msg
    if status_line is not None:
        status_line.message(line)
    else:
        sys.stderr.write(line)


def warn(msg):
    say('warning: ' + msg)


def human(n):
    for unit in ('B', 'KB', 'MB'):
        if n < 1024 or unit == 'MB':
            return ('%d %s' if unit == 'B' else '%.1f %s') % (n, unit)
        n /= 1024.0


def to_bytes(name):
    """A native string (a file or entry name) as bytes: on 3.x in the file
    system's encoding, as the name came from it."""
    if isinstance(name, bytes):
        return name
    if PY3:
        return os.fsencode(name)
    return name.encode(sys.getfilesystemencoding() or 'utf-8')


def native(data):
    """Bytes (a name read from a file) as a native string: on 3.x decoded
    as file names are (undecodable bytes kept as surrogates)."""
    if PY3 and isinstance(data, bytes):
        return os.fsdecode(data)
    return data


def supported(version):
    """Whether the tool freezes for the interpreter `version` ((major, minor))."""
    return tuple(version[:2]) in SUPPORTED


def version_text(version):
    return '%d.%d' % tuple(version[:2])
