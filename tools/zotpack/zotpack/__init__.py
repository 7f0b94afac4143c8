# zotpack: freezes a Python 2.7 program into one executable for the zot
# launcher, or into an executable and its side file NAME.pkg.
#
# The tool runs under the interpreter it freezes for, so that modules are
# compiled by its compiler and marshalled in its format. Its modules, by job:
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
