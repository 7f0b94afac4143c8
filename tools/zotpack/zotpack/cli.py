"""The command line: parse, environment, re-execution, build, summary.

One argparse parse (abbreviations of long options are refused: an unknown
option is an error, never a guess), the inputs the environment names
(ZOTPACK_LAUNCHER, ZOTPACK_INIT_MODULE, ZOTPACK_AES_MODULE, and for Python
3 ZOTPACK_INIT_MODULE3, ZOTPACK_AES_MODULE3), then, when the build must
run under another interpreter (--python, a command name searched on PATH;
or the activated virtual environment's, see zotpack/interpreter.py) or
with other flags, the re-execution of the tool with the same arguments;
then the build (build.freeze) and its summary, or for --why the module
finder alone and the chain of imports it found.

SIGINT and SIGTERM during a build unwind it (every temporary file and
directory is removed on the way out), then end the tool by the same
signal, with the status a shell expects; a signal ignored when the tool
started stays ignored. The command (command(), which main.py runs) ends
silently by SIGPIPE when the reader of its output went away.
"""
import argparse
import errno
import os
import signal
import subprocess
import sys

from zotpack import (build, buildcache, elf, finder, interpreter, interrupt, missing, package,
                     progress, rules, weight)
from zotpack import cache as extraction_cache
from zotpack.base import VERSION, Failure, native
from zotpack.contract import supported, supported_text
from zotpack.progress import say

# The summary's lines on the work directory's files, by kind.
SUMMARY_KINDS = ((build.EXTENSION, 'extension modules'), (build.LIBRARY, 'shared libraries'),
                 (build.ADDED_BINARY, 'added binaries'), (build.STARTUP, 'start-up zip'),
                 (build.ADDED_DATA, 'data files'), (build.PACKAGE_DATA, 'package data files'),
                 (build.METADATA, 'distribution metadata files'))


class Parser(argparse.ArgumentParser):
    """argparse without abbreviations: an option is taken only by its full
    name (Python 2.7's argparse has no allow_abbrev)."""

    def _get_option_tuples(self, option_string):
        return []


def parser():
    """The command line's parser."""
    p = Parser(
        prog='zotpack', usage='zotpack [options] SCRIPT',
        description='Freezes the Python %s program SCRIPT into dist/NAME, a copy '
                    'of the zot launcher with the program appended, that runs on machines '
                    'without Python.' % supported_text(),
        epilog='Installing: `make install PREFIX=DIR` (default /usr/local) in the zot source '
               'tree puts this command on DIR/bin, usable from any directory. '
               'Environment: ZOTPACK_LAUNCHER, the launcher executable to copy; '
               'ZOTPACK_INIT_MODULE, the start-up module _zotinit.so; ZOTPACK_AES_MODULE, the '
               'cipher module AES.so for --encrypt; ZOTPACK_INIT_MODULE3 and '
               'ZOTPACK_AES_MODULE3, the same for Python 3. build/zotpack and the installed '
               'command set them; a value set by the caller overrides the installed default.')
    p.add_argument('script', nargs='?', metavar='SCRIPT', help='the main script')
    p.add_argument('-o', '--output', metavar='PATH', help='the executable to write '
                   '(default: dist/NAME)')
    p.add_argument('--name', metavar='NAME', help="the program's name (default: the script's "
                   "base name without .py)")
    p.add_argument('--side-file', action='store_true',
                   help='write the package beside the executable PATH, as PATH.pkg')
    p.add_argument('--hidden-import', action='append', default=[], metavar='MODULE',
                   help='also collect MODULE (and what it imports)')
    p.add_argument('--exclude', action='append', default=[], metavar='MODULE',
                   help='never collect MODULE')
    p.add_argument('--collect', action='append', default=[], metavar='PACKAGE',
                   help='collect PACKAGE with every module below it and its data')
    p.add_argument('--rules', action='append', default=[], metavar='FILE',
                   help='per-package rules to add to the shipped ones (see docs/zotpack.md)')
    p.add_argument('--exclude-data', action='append', default=[], metavar='PATTERN',
                   help="leave out package data whose work-directory name matches PATTERN "
                        "(fnmatch: 'pkg/big/*')")
    p.add_argument('--add-data', action='append', default=[], metavar='SRC:DEST',
                   help='extract the file or directory SRC into directory DEST of the work '
                        'directory')
    p.add_argument('--add-resource', action='append', default=[], metavar='SRC:DEST',
                   help='store SRC in the module archive under directory DEST, readable with '
                        'pkgutil.get_data, never extracted')
    p.add_argument('--add-binary', action='append', default=[], metavar='SRC:DEST',
                   help='extract the shared library SRC into directory DEST of the work '
                        'directory, with the libraries it needs')
    p.add_argument('--strict', action='store_true',
                   help="fail when the program's own code imports a module that is not found; "
                        "an optional import (inside a try that catches ImportError, or under "
                        "an if on the Python version or the platform) never fails")
    p.add_argument('--option', action='append', default=[], metavar='OPT',
                   help="an interpreter option: 'O', 'v', 'u', 'W ignore', ...")
    p.add_argument('--no-compress', action='store_true', help='store entries uncompressed')
    p.add_argument('--no-strip', action='store_true',
                   help='store shared libraries and the launcher unstripped')
    p.add_argument('--encrypt', action='store_true',
                   help='encrypt modules, the module archive and scripts: obfuscation '
                        'only, each key is stored beside its cipher text; it hides code '
                        'from casual reading and protects no secret')
    p.add_argument('--source', action='store_true',
                   help='ship the sources of the modules and the script, so that tracebacks, '
                        'warnings and inspect.getsource show their lines')
    p.add_argument('--cache', action='store_true',
                   help='extract once per user into the user\'s cache directory, and start '
                   'later runs from there')
    p.add_argument('--clear-cache', action='store_true',
                   help='remove the extraction cache of every program of this user, and exit')
    p.add_argument('--no-build-cache', action='store_true',
                   help='neither read nor write the build cache (compiled modules, stripped and '
                        'compressed libraries kept between builds in '
                        '$XDG_CACHE_HOME/zotpack/build, else ~/.cache/zotpack/build); the '
                        'output is the same bytes either way')
    p.add_argument('--clear-build-cache', action='store_true',
                   help='remove the build cache and exit')
    p.add_argument('--python', metavar='PATH',
                   help='the Python %s interpreter to freeze for, with its shared library: '
                        'a path, or a command searched on PATH (python3) (default: the '
                        'activated virtual environment\'s, else the one the build found)'
                        % supported_text())
    p.add_argument('--why', metavar='MODULE',
                   help='print the chain of imports that brings MODULE into SCRIPT\'s build '
                        '(with the same options), and exit')
    p.add_argument('--list', metavar='FILE', help="print the package table of an executable "
                   "or side file, and its cookie")
    p.add_argument('-q', '--quiet', action='store_true', help='print warnings and errors only')
    p.add_argument('--version', action='store_true', help='print the version and exit')
    return p


def parse_args(argv):
    """The parsed command line `argv`; a usage error exits (status 2)."""
    p = parser()
    args = p.parse_args(argv)
    if not (args.version or args.list or args.clear_cache or args.clear_build_cache
            or args.script):
        p.error('no script given')
    return args


def reexec_if_needed(args, argv, main_script):
    """Runs the tool (`main_script`) again, with the same arguments, when
    --python names another interpreter, when modules must be compiled
    optimised (an 'O' option), or when string hashing is randomised (set
    constants would come out in varying order). Returns only when this
    process is the right one. Without `main_script` (the command line run
    in a process of the caller's) nothing is re-executed: --python must
    name this interpreter, and freeze refuses flags that do not fit."""
    if os.environ.get('ZOTPACK_REEXEC'):
        return  # never a second time
    optimise = any(o.startswith('O') for o in args.option)
    target = sys.executable
    if args.python is None and main_script is not None:
        # Inside an activated virtual environment, its interpreter.
        args.python = interpreter.virtual_environment()
    if args.python is not None:
        args.python = interpreter.resolve(args.python)
        try:
            version = native(subprocess.check_output([
                args.python, '-c', 'import sys; sys.stdout.write("%d.%d" % sys.version_info[:2])']))
        except (OSError, subprocess.CalledProcessError) as e:
            # The system's words for an OSError, which some versions
            # follow with the file's name.
            raise Failure('cannot run the interpreter %s: %s' % (
                args.python, os.strerror(e.errno) if getattr(e, 'errno', None) else e))
        numbers = version.split('.')
        if not (all(n.isdigit() for n in numbers) and supported(tuple(int(n) for n in numbers))):
            raise Failure('%s is Python %s; zotpack needs Python %s'
                          % (args.python, version, supported_text()))
        target = args.python
    same = os.path.realpath(target) == os.path.realpath(sys.executable)
    if main_script is None:
        if not same:
            raise Failure('--python %s is not this interpreter (%s): run in-process, zotpack '
                          'freezes for the interpreter it runs in' % (args.python, sys.executable))
        return
    # sys.flags.hash_randomization is 1 also for PYTHONHASHSEED=0, which
    # turns randomisation off.
    randomised = sys.flags.hash_randomization and os.environ.get('PYTHONHASHSEED') != '0'
    if same and bool(sys.flags.optimize) == optimise and not randomised:
        return
    env = dict(os.environ, PYTHONHASHSEED='0', ZOTPACK_REEXEC='1')
    cmd = [target] + (['-O'] if optimise else []) + [main_script] + list(argv)
    sys.stdout.flush()
    os.execve(target, cmd, env)


def freeze_arguments(args, environ):
    """freeze's arguments for the parsed command line `args`, the launcher
    and the C modules taken from `environ`: those built for this
    interpreter's major version."""
    init_variable, aes_variable = build.MODULE_VARIABLES[sys.version_info[0]]
    return dict(
        script=args.script, output=args.output, name=args.name, side_file=args.side_file,
        hidden_imports=args.hidden_import, excludes=args.exclude, collect=args.collect,
        rules=args.rules, exclude_data=args.exclude_data, add_data=args.add_data,
        add_resources=args.add_resource, add_binaries=args.add_binary, strict=args.strict,
        options=args.option, compress=not args.no_compress, strip=not args.no_strip,
        encrypt=args.encrypt, cache=args.cache, build_cache=not args.no_build_cache,
        source=args.source,
        launcher=environ.get(build.LAUNCHER_VARIABLE), init_module=environ.get(init_variable),
        aes_module=environ.get(aes_variable), progress=progress.for_terminal(args.quiet))


# The summary names this many of the heaviest third-party packages.
LARGEST = 5


def why(args, out):
    """Prints the chain of imports that brings the module args.why into
    the build of args.script with the options given: found by the module
    finder alone, nothing written."""
    if not os.path.isfile(args.script):
        raise Failure('script not found: %s' % args.script)
    coll = finder.find_modules(args.script, args.hidden_import, args.exclude,
                               not args.no_compress, args.encrypt, rules.load(args.rules),
                               args.collect, buildcache.Cache.open(not args.no_build_cache))
    chain = coll.chain(args.why)
    if chain is not None:
        out.write('zotpack: %s\n' % weight.describe(chain, args.script))
        return
    for m in coll.missing:
        if m.name == args.why:
            importer = '__main__' if m.importers[0] == args.script else m.importers[0]
            chain = (coll.chain(importer) or [importer]) + [m.name]
            out.write('zotpack: %s (not found)\n' % weight.describe(chain, args.script))
            return
    raise Failure('%s is not imported by %s' % (args.why, args.script))


def human(n):
    """A size in bytes for people: '512 B', '1.5 KB', '12.0 MB'."""
    for unit in ('B', 'KB', 'MB'):
        if n < 1024 or unit == 'MB':
            return ('%d %s' if unit == 'B' else '%.1f %s') % (n, unit)
        n /= 1024.0


def summary(frozen, out):
    """Writes the summary of the build that gave `frozen` (a build.Frozen)."""
    out.write('zotpack: %d modules (%s compiled) in a module archive of %s\n'
              % (len(frozen.collected), human(frozen.compiled_size), human(frozen.archive_size)))
    for kind, label in SUMMARY_KINDS:
        sizes = [length for _, _, length, of_kind in frozen.files if of_kind == kind]
        if sizes:
            out.write('zotpack: %d %s (%s)\n' % (len(sizes), label, human(sum(sizes))))
    for top, size, chain in frozen.packages[:LARGEST]:
        line = weight.summary_line(frozen.collection, top, size, chain, frozen.script, human)
        out.write('zotpack: %s\n' % line)
    for line in missing.summary_lines(frozen.missing):
        out.write('zotpack: %s\n' % line)
    left = frozen.collection.optional_left_out
    if left:
        out.write('zotpack: left out, program-only and imported optionally by libraries only '
                  '(--hidden-import NAME adds one): %s\n' % ', '.join(left))
    out.write('zotpack: runs on %s\n' % elf.describe_glibc(frozen.newest_glibc))
    out.write('zotpack: wrote %s%s (%s)\n'
              % (frozen.output, ' and %s' % frozen.side_file if frozen.side_file else '',
                 human(frozen.size)))


def die_by(signum):
    """Ends the process by `signum` at its default disposition."""
    try:
        sys.stdout.flush()
    except (IOError, OSError):
        pass  # a reader that went away is no reason to say more
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    return 128 + signum  # not reached


def command(argv, main_script):
    """The zotpack command: main() with its output flushed before it ends.
    A reader of its standard output that went away (`zotpack --list F |
    head`) ends it by SIGPIPE, silently, as it ends standard tools."""
    try:
        try:
            return main(argv, main_script)
        finally:
            sys.stdout.flush()
    except (IOError, OSError) as e:
        if e.errno != errno.EPIPE:
            raise
        return die_by(signal.SIGPIPE)


def main(argv, main_script=None):
    """Runs the command line `argv` (the arguments after the command's
    name) and returns the exit status: 0, or 1 after an error, which it
    prints; a usage error exits with status 2 (SystemExit), a SIGINT or
    SIGTERM ends the process by that signal. `main_script` is the tool's
    main.py, which a re-execution runs; a caller running the command line
    in its own process passes none (see reexec_if_needed)."""
    args = None
    try:
        args = parse_args(argv)
        if args.version:
            if args.python:  # the version of the tool as it would freeze
                reexec_if_needed(args, argv, main_script)
            sys.stdout.write('zotpack %s (Python %s)\n' % (VERSION, sys.version.split()[0]))
            return 0
        if args.list:
            package.list_package(args.list)
            return 0
        if args.clear_cache:
            extraction_cache.clear()
            return 0
        if args.clear_build_cache:
            buildcache.clear()
            return 0
        reexec_if_needed(args, argv, main_script)
        if args.why:
            why(args, sys.stdout)
            return 0
        with interrupt.caught():
            frozen = build.freeze(**freeze_arguments(args, os.environ))
            if not args.quiet:
                summary(frozen, sys.stdout)
        return 0
    except interrupt.Interrupted as e:
        return die_by(e.signum)
    except KeyboardInterrupt:  # before the handlers were set
        return die_by(signal.SIGINT)
    except Failure as e:
        say('error: %s' % e)
        hint = interpreter.hint_for(e, args and args.script, args and args.python)
        if hint:
            say(hint)
        return 1
