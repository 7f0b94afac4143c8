# The bootstrap of a zotpack program: the last compiled module ('m') of the
# package, run by the launcher before the module archive is on sys.path and
# before any script, so it uses builtin modules and _zotimport only.
#
# It makes the interpreter describe the frozen program instead of the build
# machine: sys.frozen is True, sys._zot_workdir (and sys.prefix,
# sys.exec_prefix) is the work directory the launcher extracted into, made
# absolute and without a closing "/", sys.executable the launcher's
# executable, and every sys.path item is absolute. It installs the module
# archive's path hook.
#
# Started by the launcher (whose second phase names the work directory in
# _ZOTPASS2), the process is the program, and the bootstrap also does what
# python2.7's own main() does and the launcher does not: PYTHONUNBUFFERED
# makes the standard streams unbuffered (as -u), PYTHONWARNINGS adds its
# comma-separated warning options (as -W, after the package's own). And
# the work directory leaves the environment the program and its children
# see: _ZOTPASS2 goes, LD_LIBRARY_PATH loses the work directory the first
# phase put in front (the dynamic loader of this process read it at its
# start and keeps using it), and PYTHONPATH, which the second phase set to
# its search directories, gets back the value this process was started
# with, read from /proc/self/environ (setenv does not change that copy);
# when that cannot be read, PYTHONPATH is removed rather than handed on.
# In a host process that runs a package in itself none of this is done:
# the process and its environment are the host's.
#
# The package's script entry is a one-line stub calling run(NAME, FIXES): the main
# script's code object, compiled at build time under its own file name,
# comes from the archive and runs in __main__'s namespace. Its file name
# becomes WORKDIR/NAME (in its code objects and __main__.__file__), so that
# the script lives in the work directory, where --add-data DEST "." puts
# files, and a tool that writes beside its script (trace --count) writes
# there. An uncaught exception is printed as the interpreter prints it,
# naming the script by its original name, without this module's frame, and
# ends the program with status 1, as the interpreter does for a script;
# damage found in the module archive is reported in one line and ends it
# with 255.
import posix
import sys

import _zotimport

_launched = '_ZOTPASS2' in posix.environ
# A host process sets no _ZOTPASS2; its work directory is then the first
# sys.path entry, and sys.frozen 'dll'.
_given = posix.environ.pop('_ZOTPASS2', None) or sys.path[0]
_work = _zotimport.normalise(_given)

if not getattr(sys, 'frozen', False):
    sys.frozen = True
sys._zot_workdir = _work
sys.prefix = sys.exec_prefix = _work
try:
    sys.executable = posix.readlink('/proc/self/exe')
except OSError:
    pass
sys.path[:] = [_zotimport.absolute_item(item) for item in sys.path]


def _setenv(name, value):
    """Sets (or, for None, removes) a variable for this process and its
    children, and in posix.environ, which os.environ wraps."""
    if value is None:
        posix.environ.pop(name, None)
        posix.unsetenv(name)
    else:
        posix.environ[name] = value
        posix.putenv(name, value)


def _started_environment():
    """The environment this process was started with, or None."""
    try:
        # Read by the descriptor in large pieces: a file object reads a
        # file that says it is empty 1 KB at a time, with two seeks and a
        # stat around each piece.
        fd = posix.open('/proc/self/environ', posix.O_RDONLY | _zotimport.O_CLOEXEC)
        try:
            chunks = []
            while True:
                chunk = posix.read(fd, 1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
        finally:
            posix.close(fd)
    except OSError:
        return None
    data = ''.join(chunks)
    env = {}
    for entry in data.split('\0'):
        name, sep, value = entry.partition('=')
        if sep and name not in env:
            env[name] = value
    return env


def _restore_environment():
    started = _started_environment()
    _setenv('PYTHONPATH', started.get('PYTHONPATH') if started is not None else None)
    # The first phase put the work directory there made absolute, as found.
    work = _given
    if not work.startswith('/'):
        try:
            work = posix.getcwd() + '/' + work
        except OSError:
            pass
    value = posix.environ.get('LD_LIBRARY_PATH')
    if value == work:
        _setenv('LD_LIBRARY_PATH', None)
    elif value is not None and value.startswith(work + ':'):
        _setenv('LD_LIBRARY_PATH', value[len(work) + 1:])


def _main_options():
    """The environment variables python2.7's main() reads."""
    if sys.flags.ignore_environment:
        return
    if posix.environ.get('PYTHONUNBUFFERED'):
        import _zotinit
        _zotinit.unbuffered()
    # Empty options are passed over, as main() does.
    for option in posix.environ.get('PYTHONWARNINGS', '').split(','):
        if option:
            sys.warnoptions.append(option)


if _launched:
    _restore_environment()
    _main_options()
_zotimport.install(_work)


def _archive():
    for item in sys.path:
        parts = _zotimport._split_item(item)
        if parts and not parts[2]:
            return sys.path_importer_cache.get(item) or _zotimport.ZotImporter(item)
    raise ImportError('the module archive is not on sys.path')


def _renamed(code, old, new):
    """`code` with the file name `old` replaced by `new`, in it and in the
    code objects it holds."""
    consts = tuple(_renamed(c, old, new) if type(c) is type(code) else c
                   for c in code.co_consts)
    filename = new if code.co_filename == old else code.co_filename
    return type(code)(code.co_argcount, code.co_nlocals, code.co_stacksize, code.co_flags,
                      code.co_code, consts, code.co_names, code.co_varnames, filename,
                      code.co_name, code.co_firstlineno, code.co_lnotab, code.co_freevars,
                      code.co_cellvars)


def _source_line(filename, lineno):
    """The traceback's source line as the interpreter finds it: the file by
    its name, else its last component in a directory of sys.path."""
    try:
        f = open(filename, 'rU')
    except IOError:
        f = None
        tail = filename.rpartition('/')[2]
        for item in sys.path:
            if type(item) is str:
                try:
                    f = open(item + ('/' if item and item[-1] != '/' else '') + tail, 'rU')
                    break
                except IOError:
                    pass
        if f is None:
            return None
    try:
        for i, line in enumerate(f, 1):
            if i == lineno:
                line = line.lstrip(' \t\014')
                return line if '\n' in line else line + '\n'
    except IOError:
        pass
    finally:
        f.close()
    return None


def _print_exception(kind, value, tb, names):
    """What the interpreter's sys.excepthook prints, with the file names in
    `names` (code file name -> name shown) replaced."""
    out = sys.stdout
    if getattr(out, 'softspace', 0):
        out.softspace = 0
        out.write('\n')
    try:
        sys.__stdout__.flush()
    except (IOError, ValueError):
        pass
    err = sys.stderr
    limit = getattr(sys, 'tracebacklimit', 1000)
    if type(limit) is not int:
        limit = 1000
    frames = []
    while tb is not None:
        frames.append(tb)
        tb = tb.tb_next
    if limit > 0 and frames and err is not None:
        err.write('Traceback (most recent call last):\n')
        for tb in frames[-limit:]:
            code = tb.tb_frame.f_code
            filename = names.get(code.co_filename, code.co_filename)
            err.write('  File "%.500s", line %d, in %.500s\n'
                      % (filename, tb.tb_lineno, code.co_name))
            line = _source_line(filename, tb.tb_lineno)
            if line is not None:
                err.write('    ' + line)
    sys.__excepthook__(kind, value, None)


def _complete_path():
    """Makes the items the launcher put on sys.path after this module ran
    absolute. (The archive's importer also serves the top-level extension
    modules of the work directory, so a program that replaces sys.path[0]
    with its own script's directory, as pdb, profile and trace do, still
    finds them.)"""
    sys.path[:] = [_zotimport.absolute_item(item) for item in sys.path]


def run(name, fixes=None):
    """Runs the main script `name`. A damaged package (see _zotimport) is
    reported in one line, "Damaged package PATH: REASON", and ends the
    program with status 255, as the launcher ends for a package it cannot
    read, whenever the program does not handle it itself."""
    try:
        _run(name, fixes)
    except _zotimport.DamagedPackage as e:
        try:
            sys.stderr.write('%s\n' % e)
        except Exception:
            pass
        raise SystemExit(255)


def _run(name, fixes):
    # fixes: {module name: [_zotfixes function names]}, see _zotimport.fixes.
    _zotimport.fixes.update(fixes or {})
    _complete_path()
    # What the interpreter imports at start-up from its installation: the
    # codec registry's search function, now that the archive is reachable.
    import encodings
    # The encodings start-up derives from the locale (file names, terminals),
    # which the interpreter could not set without the codecs.
    import _zotinit
    _zotinit.setup()
    # With warning options the interpreter imports warnings at start-up,
    # so that they apply from the first warning on.
    if sys.warnoptions and 'warnings' not in sys.modules:
        try:
            import warnings  # noqa: F401
        except ImportError:
            pass
    code = _archive().archive.script(name)
    original = code.co_filename
    filename = _work.rstrip('/') + '/' + original
    code = _renamed(code, original, filename)
    main = sys.modules['__main__']
    main.__file__ = filename
    try:
        exec(code, main.__dict__)
    except (SystemExit, _zotimport.DamagedPackage):
        raise
    except:
        kind, value, tb = sys.exc_info()
        tb = tb.tb_next
        sys.last_type, sys.last_value, sys.last_traceback = kind, value, tb
        hook = sys.excepthook
        names = {filename: original}
        try:
            if hook is sys.__excepthook__:
                _print_exception(kind, value, tb, names)
            else:
                hook(kind, value, tb)
        except Exception:
            # What the interpreter does when the hook fails; a failing
            # write to the standard error stream is passed over.
            if hook is not sys.__excepthook__:
                kind2, value2, tb2 = sys.exc_info()
                try:
                    sys.stderr.write('Error in sys.excepthook:\n')
                    _print_exception(kind2, value2, tb2.tb_next, names)
                    sys.stderr.write('\nOriginal exception was:\n')
                    _print_exception(kind, value, tb, names)
                except Exception:
                    pass
                del tb2
        del tb
        raise SystemExit(1)
