"""The build tool of the zot launcher: freezes a Python program.

A Python 2.7 or 3.6-3.13 program becomes one executable for the zot
launcher, or an executable and its side file NAME.pkg.

    import zotpack
    frozen = zotpack.freeze('app.py', launcher=..., init_module=...)

freeze (build.py) builds in the calling interpreter, the one frozen for,
and returns a Frozen; it raises Failure with the message the command line
prints. The command line (cli.py, run by ../main.py) parses, takes the
launcher and the C modules from the environment, re-executes the tool
under --python or with the flags the build needs, then calls freeze.

The tool runs under the interpreter it freezes for, so that modules are
compiled by its compiler and marshalled in its format: every module here
runs on 2.7 and 3.6 and later alike. The same inputs give the same output
bytes: entries are sorted, compiled modules carry a zero time stamp,
nothing records the build's time or place. Only --encrypt's keys are
fresh random bytes on every run.

Its modules, by job, from the top:

  cli         the command line: parse, environment, re-execution, summary
  build       freeze: a build's stages, from the checked inputs to the
              written outputs, and Frozen, what it wrote
  interpreter choosing the interpreter to freeze for (--python, a virtual
              environment), and what a user is told when it cannot serve
  finder      the program's imports, found with the standard module finder
              and completed by the per-package rules; who imports what
  native      the modules an extension module's code imports, read from
              its strings
  missing     the report of modules not found
  weight      what each collected package weighs, and what brought it in
  rules       the per-package rules: rules.ini beside it, --rules files
  data        package data and distribution metadata
  collect     what the program needs beside its modules: the interpreter
              library, shared libraries, the files of SRC:DEST options
  elf         the libraries an ELF file needs, found as the dynamic loader
              finds them; the C library version it needs
  archive     the module archive writer (runtime/_zotimport reads it)
  package     the package writer and reader (--list)
  storage     the storage forms of entries and archive items
  deflate     the compressors of those streams
  buildcache  the per-user cache of the build's costly steps
  target      the interpreter frozen for: its compiled-module format and
              the start-up zip of 3.x packages
  contract    the facts shared with the launcher: cookie, table, type
              codes, storage forms, supported versions, ...
  output      writing the outputs atomically
  cache       the launchers' extraction cache (--clear-cache)
  progress    what the user sees while a build runs: the progress line,
              messages and warnings
  interrupt   SIGINT and SIGTERM during a build
  base        what every module shares: Failure, the tool's version and
              places, names as bytes and back
  runtime/    the modules put into every package: the importer
              (_zotimport), the bootstrap (_zotboot) and the run-time
              fixes (_zotfixes)
"""
from zotpack.base import VERSION, Failure
from zotpack.build import Frozen, freeze

__all__ = ['VERSION', 'Failure', 'Frozen', 'freeze']
