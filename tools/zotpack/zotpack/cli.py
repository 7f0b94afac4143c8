# The command line: one argparse parse (abbreviations of long options are
# refused: an unknown option is an error, never a guess), then, when the
# build must run under another interpreter or with other flags, the
# re-execution of the tool with the same arguments. SIGINT and SIGTERM
# during a build unwind it (every temporary file and directory is removed
# on the way out), then end the tool by the same signal, with the status
# a shell expects; a signal ignored when the tool started stays ignored.
import argparse
import os
import signal
import subprocess
import sys

from zotpack import VERSION, Failure, native, say, supported, version_text
from zotpack import build as build_mod
from zotpack import buildcache, interrupt, package, progress
from zotpack import cache as extraction_cache


class Parser(argparse.ArgumentParser):
    """argparse without abbreviations: an option is taken only by its full
    name (Python 2.7's argparse has no allow_abbrev)."""

    def _get_option_tuples(self, option_string):
        return []


def parser():
    p = Parser(
        prog='zotpack', usage='zotpack [options] SCRIPT',
        description='Freezes the Python 2.7 or 3.6-3.13 program SCRIPT into dist/NAME, a copy '
                    'of the zot launcher with the program appended, that runs on machines '
                    'without Python.',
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
                   help='write the package beside the executable, as NAME.pkg')
    p.add_argument('--hidden-import', action='append', default=[], metavar='MODULE',
                   help='also collect MODULE (and what it imports)')
    p.add_argument('--exclude', action='append', default=[], metavar='MODULE',
                   help='never collect MODULE')
    p.add_argument('--collect', action='append', default=[], metavar='PACKAGE',
                   help='collect PACKAGE with every module below it and its data')
    p.add_argument('--rules', action='append', default=[], metavar='FILE',
                   help='per-package rules to add to the shipped ones (see the README)')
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
                   help='the Python 2.7 or 3.6-3.13 interpreter to freeze for, built with '
                        '--enable-shared (default: the one the build found)')
    p.add_argument('--list', metavar='FILE', help="print the package table of an executable "
                   "or side file, and its cookie")
    p.add_argument('-q', '--quiet', action='store_true', help='print warnings and errors only')
    p.add_argument('--version', action='store_true', help='print the version and exit')
    return p


def parse_args(argv):
    p = parser()
    args = p.parse_args(argv)
    if not (args.version or args.list or args.clear_cache or args.clear_build_cache
            or args.script):
        p.error('no script given')
    return args


def reexec_if_needed(args, argv, main_script):
    """Runs the tool again, with the same arguments, when --python names
    another interpreter, when modules must be compiled optimised (an 'O'
    option), or when string hashing is randomised (set constants would
    come out in varying order). Returns only when this process is the
    right one."""
    if os.environ.get('ZOTPACK_REEXEC'):
        return  # never a second time
    optimise = any(o.startswith('O') for o in args.option)
    target = sys.executable
    if args.python is not None:
        try:
            version = native(subprocess.check_output([
                args.python, '-c', 'import sys; sys.stdout.write("%d.%d" % sys.version_info[:2])']))
        except (OSError, subprocess.CalledProcessError) as e:
            raise Failure('cannot run the interpreter %s: %s' % (
                args.python, getattr(e, 'strerror', None) or e))
        numbers = version.split('.')
        if not (all(n.isdigit() for n in numbers) and supported(tuple(int(n) for n in numbers))):
            raise Failure('%s is Python %s; zotpack needs Python 2.7 or 3.6-3.13'
                          % (args.python, version))
        target = args.python
    same = os.path.realpath(target) == os.path.realpath(sys.executable)
    # sys.flags.hash_randomization is 1 also for PYTHONHASHSEED=0, which
    # turns randomisation off.
    randomised = sys.flags.hash_randomization and os.environ.get('PYTHONHASHSEED') != '0'
    if same and bool(sys.flags.optimize) == optimise and not randomised:
        return
    env = dict(os.environ, PYTHONHASHSEED='0', ZOTPACK_REEXEC='1')
    cmd = [target] + (['-O'] if optimise else []) + [main_script] + list(argv)
    sys.stdout.flush()
    os.execve(target, cmd, env)


def die_by(signum):
    """Ends the process by `signum` at its default disposition."""
    sys.stdout.flush()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    return 128 + signum  # not reached


def main(argv, main_script):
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
        if not supported(sys.version_info):
            raise Failure('zotpack needs Python 2.7 or 3.6-3.13, not %s'
                          % version_text(sys.version_info))
        interrupt.catch()
        with progress.shown(args.quiet):
            build_mod.build(args)
        return 0
    except interrupt.Interrupted as e:
        return die_by(e.signum)
    except KeyboardInterrupt:  # before the handlers were set
        return die_by(signal.SIGINT)
    except Failure as e:
        say('error: %s' % e)
        return 1
