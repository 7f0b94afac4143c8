"""The bootstrap of a zotpack program, run by the launcher before any script."""
# (The description stays a comment: a docstring is carried in every package.)
#
# It is the last compiled module ('m') of the package, run by the launcher
# before the module archive is on sys.path and before any script, so it
# uses builtin modules and _zotimport only.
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
#
# On Python 3 the same, with these differences. The interpreter imported
# the codecs at its start (from the start-up zip), so there is no codec
# work to redo. Its start-up reads PYTHONUNBUFFERED from 3.7 on and
# PYTHONWARNINGS from 3.8 on; before that the bootstrap does it, as
# python3's main() would: the standard streams rebuilt unbuffered, the
# warning options put before the package's own. posix.environ holds
# bytes, decoded and encoded as os.environ does (the file-system encoding,
# surrogateescape). An uncaught exception is printed as python3 prints it,
# chained exceptions included, through the traceback module; and one that
# is a KeyboardInterrupt ends the program, from 3.8 on, as python3 ends:
# once threads are joined and exit functions run, by SIGINT.
import posix
import sys

import _zotimport

PY3 = _zotimport.PY3
if PY3:
    _FS_ENCODING = sys.getfilesystemencoding()

    def _key(name):
        return name.encode('ascii')

    def _text(value):
        """An environment value as os.environ gives it."""
        return None if value is None else value.decode(_FS_ENCODING, 'surrogateescape')

    def _raw(value):
        return value.encode(_FS_ENCODING, 'surrogateescape')
else:
    def _key(name):
        return name

    _text = _raw = _key


def _getenv(name, default=None):
    value = posix.environ.get(_key(name))
    return default if value is None else _text(value)


# The variable in which the launcher's first phase names the work
# directory for the second.
PASS2_VARIABLE = '_ZOTPASS2'
# The variable in which the launcher says how the package is reached
# without opening it again by its path ("SOURCE:PATH"), and the SOURCE that
# stands for the running file (another is a descriptor's number).
PACKAGE_VARIABLE = '_ZOTPACKAGE'
RUNNING_FILE = 'exe'
_launched = _key(PASS2_VARIABLE) in posix.environ
_package = _text(posix.environ.pop(_key(PACKAGE_VARIABLE), None))
# A host process sets no _ZOTPASS2; its work directory is then the first
# sys.path entry, and sys.frozen 'dll'.
_given = _text(posix.environ.pop(_key(PASS2_VARIABLE), None)) or sys.path[0]
_work = _zotimport.normalise(_given)

if not getattr(sys, 'frozen', False):
    sys.frozen = True
sys._zot_workdir = _work
sys.prefix = sys.exec_prefix = _work
if PY3:
    sys.base_prefix = sys.base_exec_prefix = _work
try:
    sys.executable = posix.readlink('/proc/self/exe')
except OSError:
    pass
sys.path[:] = [_zotimport.absolute_item(item) for item in sys.path]


def _setenv(name, value):
    """Sets (or, for None, removes) a variable for this process and its
    children, and in posix.environ, which os.environ wraps."""
    if value is None:
        posix.environ.pop(_key(name), None)
        posix.unsetenv(name)
    else:
        posix.environ[_key(name)] = _raw(value)
        posix.putenv(name, value)


def _started_environment():
    """The environment this process was started with (bytes to bytes on
    Python 3), or None."""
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
    data = b''.join(chunks)
    env = {}
    for entry in data.split(b'\0'):
        name, sep, value = entry.partition(b'=')
        if sep and name not in env:
            env[name] = value
    return env


def _restore_environment():
    started = _started_environment()
    _setenv('PYTHONPATH', _text(started.get(_key('PYTHONPATH'))) if started is not None else None)
    # The first phase put the work directory there made absolute, as found.
    work = _given
    if not work.startswith('/'):
        try:
            work = posix.getcwd() + '/' + work
        except OSError:
            pass
    value = _getenv('LD_LIBRARY_PATH')
    if value == work:
        _setenv('LD_LIBRARY_PATH', None)
    elif value is not None and value.startswith(work + ':'):
        _setenv('LD_LIBRARY_PATH', value[len(work) + 1:])


def _main_options():
    """The environment variables the interpreter's main() reads and its
    start-up does not."""
    if sys.flags.ignore_environment:
        return
    if _getenv('PYTHONUNBUFFERED') and sys.version_info < (3, 7):
        if PY3:
            _unbuffered_streams()
        else:
            import _zotinit
            _zotinit.unbuffered()
    if sys.version_info < (3, 8):
        # Empty options are passed over, as main() does.
        options = [o for o in _getenv('PYTHONWARNINGS', '').split(',') if o]
        if not PY3:
            sys.warnoptions.extend(options)
        elif options:
            _environment_warnings(options)


def _unbuffered_streams():
    """The standard streams as python3.6 -u makes them: line-buffered text
    layers, those of stdout and stderr straight over their files (stdin
    keeps its buffer)."""
    import io
    for name in ('stdin', 'stdout', 'stderr'):
        stream = getattr(sys, name)
        if stream is None or type(getattr(stream, 'buffer', None)) not in (
                io.BufferedReader, io.BufferedWriter):
            continue
        stream.flush()
        encoding, errors, mode = stream.encoding, stream.errors, stream.mode
        buffer = stream.detach()
        if name != 'stdin':
            buffer = buffer.detach()
        fresh = io.TextIOWrapper(buffer, encoding, errors, line_buffering=True)
        fresh.mode = mode
        setattr(sys, name, fresh)
        setattr(sys, '__%s__' % name, fresh)


def _environment_warnings(options):
    """PYTHONWARNINGS's options before the package's own, as python3's
    main() puts them; when start-up has applied the package's already,
    they are applied again after these, so that they take precedence."""
    own = list(sys.warnoptions)
    sys.warnoptions[:0] = options
    warnings = sys.modules.get('warnings')
    if warnings is not None:
        warnings._processoptions(options)
        warnings._processoptions(own)


if _launched:
    _restore_environment()
    _main_options()


def _package_source():
    """(path, source) of the launcher's package, for the importer: source
    _zotimport.RUNNING_FILE or a descriptor's number; None when the package
    is read by its path."""
    source, sep, path = (_package or '').partition(':')
    if not sep or not path:
        return None
    if source == RUNNING_FILE:
        return path, _zotimport.RUNNING_FILE
    if source.isdigit():
        return path, int(source)
    return None


_zotimport.install(_work, _package_source())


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
    return _zotimport.with_filename(code, filename, consts)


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


def _cached_line(filename, lineno, module_globals):
    """The line as linecache gives it, which asks the module's loader (a
    module of the module archive has no file, but its loader has the
    source the package ships), or None."""
    try:
        import linecache
    except ImportError:
        return None
    line = linecache.getline(filename, lineno, module_globals).lstrip(' \t\014')
    return line if '\n' in line else line + '\n' if line else None


def _end_soft_space():
    """What python2.7 does with standard output before it reports an
    exception: the soft space print left pending becomes a newline, and
    the C stream is flushed."""
    out = sys.stdout
    if getattr(out, 'softspace', 0):
        out.softspace = 0
        out.write('\n')
    try:
        sys.__stdout__.flush()
    except (IOError, ValueError):
        pass


def _print_exception(kind, value, tb, names):
    """What the interpreter's sys.excepthook prints, with the file names in
    `names` (code file name -> name shown) replaced."""
    _end_soft_space()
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
            if line is None:
                line = _cached_line(filename, tb.tb_lineno, tb.tb_frame.f_globals)
            if line is not None:
                err.write('    ' + line)
    sys.__excepthook__(kind, value, None)


def _print_exception3(kind, value, tb, names):
    """What python3's sys.excepthook prints, chained exceptions included,
    with the file names in `names` (code file name -> name shown)
    replaced; source lines are looked up by the names shown. Without the
    traceback module (a package that lacks it) the interpreter prints it,
    naming the script by its path in the work directory."""
    try:
        import traceback
    except ImportError:
        sys.__excepthook__(kind, value, tb)
        return
    # From 3.8 on the interpreter's printer flushes stdout first and its
    # stream last; before, both are flushed at the interpreter's end.
    flushing = sys.version_info >= (3, 8)
    if flushing:
        _flush(sys.stdout)
    if tb is not None and value is not None:
        value.__traceback__ = tb
    builtin_limit = getattr(traceback, 'BUILTIN_EXCEPTION_LIMIT', None)  # 3.13 on
    if builtin_limit is None:
        # The interpreter's printer (before 3.13) shows the last
        # sys.tracebacklimit entries of each traceback (1000 unless it is
        # an int), none when it is not positive.
        limit = getattr(sys, 'tracebacklimit', 1000)
        if not isinstance(limit, int):
            limit = 1000
        seen = set()
        chained = value
        while chained is not None and id(chained) not in seen:
            seen.add(id(chained))
            chained.__traceback__ = _last_entries(chained.__traceback__, limit)
            chained = (chained.__cause__ if chained.__cause__ is not None
                       else None if chained.__suppress_context__ else chained.__context__)
        tb = value.__traceback__ if value is not None else _last_entries(tb, limit)
    report = traceback.TracebackException(kind, value, tb, lookup_lines=False,
                                          limit=builtin_limit)
    _rename_frames(report, names, set())
    options = {}
    if builtin_limit is not None:
        import _colorize
        options['colorize'] = _colorize.can_colorize()
    err = sys.stderr if sys.stderr is not None else sys.__stderr__
    for text in report.format(**options):
        err.write(text)
    if flushing:
        _flush(err)


def _flush(stream):
    try:
        stream.flush()
    except Exception:
        pass


def _last_entries(tb, limit):
    """The traceback `tb` from its last `limit` entries on (None when
    `limit` is not positive)."""
    entries = []
    while tb is not None:
        entries.append(tb)
        tb = tb.tb_next
    if limit <= 0 or not entries:
        return None
    return entries[-limit:][0]


def _rename_frames(report, names, done):
    """Renames the frames of a TracebackException and of those it holds
    (causes, contexts, the members of exception groups); before 3.11, it
    names their classes as the interpreter's printer does."""
    if report is None or id(report) in done:
        return
    done.add(id(report))
    for frame in report.stack:
        frame.filename = names.get(frame.filename, frame.filename)
    if sys.version_info < (3, 11) and report.exc_type is not None:
        report.exc_type = _named_as_printed(report.exc_type)
    _rename_frames(report.__cause__, names, done)
    _rename_frames(report.__context__, names, done)
    for member in getattr(report, 'exceptions', None) or ():
        _rename_frames(member, names, done)


def _named_as_printed(kind):
    """Before 3.11 the interpreter's printer names an exception class by
    its module (but for builtins) and its name (its qualified name from
    3.9 on), where the traceback module leaves __main__ out: a subclass
    that the traceback module names so."""
    module = getattr(kind, '__module__', None)
    if not isinstance(module, str):
        module = '<unknown>'
    name = kind.__qualname__ if sys.version_info >= (3, 9) else kind.__name__
    try:
        shown = type(kind.__name__, (kind,), {'__module__': 'builtins'})
    except TypeError:
        return kind  # a class that cannot be subclassed keeps its name
    shown.__qualname__ = name if module == 'builtins' else module + '.' + name
    return shown


def _exit_by_sigint():
    """Ends the program as python3 (3.8 on) ends on an uncaught
    KeyboardInterrupt: once its threads are joined and its exit functions
    have run, by SIGINT, so that its parent knows it was interrupted."""
    threading = sys.modules.get('threading')
    try:
        if threading is not None:
            threading._shutdown()
        import atexit
        atexit._run_exitfuncs()
    finally:
        _flush(sys.stdout)
        _flush(sys.stderr)
        import _signal
        _signal.signal(_signal.SIGINT, _signal.SIG_DFL)
        posix.kill(posix.getpid(), _signal.SIGINT)
        posix._exit(128 + _signal.SIGINT)


def _complete_path():
    """Makes the items the launcher put on sys.path after this module ran
    absolute. (The archive's importer also serves the top-level extension
    modules of the work directory, so a program that replaces sys.path[0]
    with its own script's directory, as pdb, profile and trace do, still
    finds them.)"""
    sys.path[:] = [_zotimport.absolute_item(item) for item in sys.path]


# multiprocessing's re-runs of sys.executable, which in a frozen program is
# the program itself. Its spawn start method runs `EXE --multiprocessing-fork
# KEY=VALUE...` (the form spawn.get_command_line writes when sys.frozen is
# set) or `EXE OPTIONS -c 'from multiprocessing.spawn import spawn_main;
# spawn_main(KEY=VALUE, ...)' --multiprocessing-fork` (when it is not); the
# forkserver `EXE OPTIONS -c 'from multiprocessing.forkserver import main;
# main(FD, FD, PRELOAD, **DATA)'`; the resource tracker (the semaphore
# tracker before 3.8) `EXE OPTIONS -c 'from multiprocessing.resource_tracker
# import main;main(FD)'`. OPTIONS are those subprocess's
# _args_from_interpreter_flags gives (-S -s, -W..., -X NAME...). Exactly
# these are recognised: the code given to -c must parse as that import
# followed by that one call with literal arguments of the right types
# (whatever the spacing), and the run makes that call, as python -c would;
# any other -c, -m or argument is the program's own.
_MP_FORK = '--multiprocessing-fork'
_MP_SPAWN_KEYWORDS = ('tracker_fd', 'pipe_handle', 'parent_pid')
_MP_FLAGS = 'bBdEIOPqsSv'  # the one-letter interpreter flags those options hold
_MP_TRACKER = ('multiprocessing.resource_tracker' if sys.version_info >= (3, 8)
               else 'multiprocessing.semaphore_tracker')


def _digits(text):
    return bool(text) and not [c for c in text if c not in '0123456789']


def _literal(node):
    """The value of a literal syntax-tree node (numbers, strings, None and
    booleans, lists, tuples and dicts of them); ValueError otherwise."""
    kind = type(node).__name__
    if kind in ('Constant', 'NameConstant'):
        return node.value
    if kind == 'Num':
        return node.n
    if kind in ('Str', 'Bytes'):
        return node.s
    if kind in ('List', 'Tuple'):
        values = [_literal(e) for e in node.elts]
        return values if kind == 'List' else tuple(values)
    if kind == 'Dict' and None not in node.keys:
        return dict((_literal(k), _literal(v)) for k, v in zip(node.keys, node.values))
    raise ValueError('not a literal')


def _mp_call(source):
    """(module, function, args, keywords) when `source` is `from MODULE
    import FUNCTION` followed by one call of FUNCTION with literal
    arguments (a literal dict for **), else None."""
    import _ast
    try:
        body = compile(source, '<string>', 'exec', _ast.PyCF_ONLY_AST).body
    except (SyntaxError, ValueError):
        return None
    if len(body) != 2 or type(body[0]).__name__ != 'ImportFrom' or body[0].level \
            or len(body[0].names) != 1 or body[0].names[0].asname is not None \
            or type(body[1]).__name__ != 'Expr' or type(body[1].value).__name__ != 'Call':
        return None
    function = body[0].names[0].name
    call = body[1].value
    if type(call.func).__name__ != 'Name' or call.func.id != function:
        return None
    try:
        args = [_literal(a) for a in call.args]
        keywords = {}
        for keyword in call.keywords:
            value = _literal(keyword.value)
            if keyword.arg is not None:
                value = {keyword.arg: value}
            elif type(value) is not dict or [k for k in value if type(k) is not str]:
                return None
            keywords.update(value)
    except ValueError:
        return None
    return body[0].module, function, args, keywords


def _fd_or_none(value):
    return value is None or type(value) is int


def _strings(value):
    return type(value) is list and not [v for v in value if type(v) is not str]


def _multiprocessing_child(argv):
    """(module, function, args, keywords, argv) of a re-run by
    multiprocessing that `argv` is (the call to make, the sys.argv python
    would give it), or None."""
    if len(argv) < 2 or argv[1][:1] != '-':
        return None
    if argv[1] == _MP_FORK:
        keywords = {}
        for arg in argv[2:]:
            key, sep, value = arg.partition('=')
            if not sep or key not in _MP_SPAWN_KEYWORDS or key in keywords \
                    or not (value == 'None' or _digits(value)):
                return None
            keywords[key] = None if value == 'None' else int(value)
        if 'pipe_handle' not in keywords:
            return None
        return 'multiprocessing.spawn', 'spawn_main', [], keywords, list(argv)
    at = 1
    while at < len(argv) and argv[at] != '-c':
        option = argv[at]
        if option == '-X' and at + 1 < len(argv):
            at += 1
        elif not (option.startswith('-W') and len(option) > 2 or option.startswith('-X')
                  and len(option) > 2 or len(option) > 1 and option[0] == '-'
                  and not [c for c in option[1:] if c not in _MP_FLAGS]):
            return None
        at += 1
    if at + 1 >= len(argv):
        return None
    rest = argv[at + 2:]
    call = _mp_call(argv[at + 1])
    if call is None:
        return None
    module, function, args, keywords = call
    if (module, function) == ('multiprocessing.spawn', 'spawn_main'):
        ok = (rest == [_MP_FORK] and not args and 'pipe_handle' in keywords
              and not [k for k, v in keywords.items()
                       if k not in _MP_SPAWN_KEYWORDS or not _fd_or_none(v)])
    elif (module, function) == ('multiprocessing.forkserver', 'main'):
        ok = (not rest and len(args) == 3 and type(args[0]) is int and type(args[1]) is int
              and _strings(args[2]) and not [k for k in keywords if k not in (
                  'main_path', 'sys_path')]
              and type(keywords.get('main_path', '')) is str
              and _strings(keywords.get('sys_path', [])))
    else:
        ok = ((module, function) == (_MP_TRACKER, 'main') and not rest and not keywords
              and len(args) == 1 and type(args[0]) is int)
    return (module, function, args, keywords, ['-c'] + rest) if ok else None


def _is_file(path):
    try:
        return posix.stat(path).st_mode & 0o170000 == 0o100000
    except (OSError, ValueError, TypeError):
        return False


def _run_multiprocessing_child(child, code, filename):
    """Makes the call of a re-run by multiprocessing, as python -c would.
    The parent names its main script by its own work directory's path
    (main_path), where no file is: multiprocessing runs it as __mp_main__
    from this package's script instead, under that name, and the parent's
    work directory on the sys.path it hands over becomes this one's."""
    module, function, args, keywords, argv = child
    sys.argv[:] = argv
    __import__(module)
    __import__('multiprocessing.spawn')
    spawn = sys.modules['multiprocessing.spawn']
    fixup, prepare = spawn._fixup_main_from_path, spawn.prepare
    script = filename.rpartition('/')[2]

    def ours(main_path):
        return (isinstance(main_path, str) and main_path.rpartition('/')[2] == script
                and not _is_file(main_path))

    def _fixup_main_from_path(main_path):
        current = sys.modules['__main__']
        if getattr(current, '__file__', None) == main_path or not ours(main_path):
            return fixup(main_path)
        spawn.old_main_modules.append(current)
        runpy = __import__('runpy')
        main = type(sys)('__mp_main__')
        main.__dict__.update(runpy._run_module_code(
            _renamed(code, code.co_filename, main_path), None, '__mp_main__', None, '',
            main_path))
        sys.modules['__main__'] = sys.modules['__mp_main__'] = main

    def _prepare(data):
        prepare(data)
        main_path = data.get('main_path')
        if 'sys_path' in data and ours(main_path):
            parent = main_path.rpartition('/')[0]
            sys.path[:] = [_work if item == parent else item for item in sys.path]

    spawn._fixup_main_from_path, spawn.prepare = _fixup_main_from_path, _prepare
    getattr(sys.modules[module], function)(*args, **keywords)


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


# Recurses until the recursion limit stops it: `reach` is how many calls
# deep it got from the frame that runs it.
_PROBE = compile('def f(n):\n'
                 '    try:\n'
                 '        return f(n + 1)\n'
                 '    except RuntimeError:\n'
                 '        return n\n'
                 'reach = f(1)\n', '<recursion probe>', 'exec')
# The limit the probe runs under: above the bootstrap's depth, low enough
# to make the probe cheap.
_PROBE_LIMIT = 100


def _match_recursion_limit():
    """Lets the main script recurse as deep as under the interpreter,
    where its code runs in the first frame: the frames beneath it here
    (the script stub's, run's, _run's, and what exec costs on the version)
    would count against the limit. The probe, run as the caller runs the
    script, measures them; the limit is raised by as many, and sys's
    getrecursionlimit and setrecursionlimit show and take the limit as
    the program would see it without them."""
    get, put = sys.getrecursionlimit, sys.setrecursionlimit
    limit = get()
    namespace = {}
    try:
        put(_PROBE_LIMIT)
        try:
            exec(_PROBE, namespace)
        finally:
            put(limit)
    except Exception:
        return
    # Under the interpreter the probe reaches limit - 1 from the first
    # frame; this function's own frame is not the caller's.
    below = _PROBE_LIMIT - 1 - namespace.get('reach', _PROBE_LIMIT) - 1
    if below <= 0:
        return
    integers = (int,) if PY3 else (int, long)  # noqa: F821

    def getrecursionlimit():
        return get() - below

    def setrecursionlimit(limit):
        # What the interpreter refuses it refuses with its own words.
        put(limit + below if isinstance(limit, integers) and limit >= 1 else limit)

    for function, builtin in ((getrecursionlimit, get), (setrecursionlimit, put)):
        function.__doc__ = builtin.__doc__
        setattr(sys, builtin.__name__, function)
    put(limit + below)


def _run(name, fixes):
    # fixes: {module name: [_zotfixes function names]}, see _zotimport.fixes.
    _zotimport.fixes.update(fixes or {})
    _complete_path()
    # What the interpreter imports at start-up comes from the package
    # alone, never from a file beside the program, as python takes it from
    # its installation before the script's directory is on sys.path.
    path = sys.path[:]
    sys.path[:] = [item for item in path if item == _work or _zotimport._split_item(item)]
    try:
        _start_up_modules()
    finally:
        sys.path[:] = path
    code = _archive().archive.script(name)
    original = code.co_filename
    filename = _work.rstrip('/') + '/' + original.rpartition('/')[2]
    child = _multiprocessing_child(sys.argv) if PY3 else None
    main = sys.modules['__main__']
    if child is None:
        code = _renamed(code, original, filename)
        main.__file__ = filename
        if PY3:
            main.__cached__ = None  # as python3 sets it for a script
    else:
        # As python -c runs it: __main__ has no file.
        main.__dict__.pop('__file__', None)
    _match_recursion_limit()
    try:
        if child is None:
            exec(code, main.__dict__)
        else:
            _run_multiprocessing_child(child, code, filename)
    except (SystemExit, _zotimport.DamagedPackage):
        raise
    except:  # noqa: E722
        kind, value, tb = sys.exc_info()
    else:
        return
    # Handled outside the except clause, as the interpreter handles it: on
    # Python 3 what the hook raises has no context then.
    _uncaught(kind, value, tb.tb_next, {filename: original})
    del tb
    if PY3 and issubclass(kind, KeyboardInterrupt) and sys.version_info >= (3, 8):
        _exit_by_sigint()
    raise SystemExit(1)


def _start_up_modules():
    """Imports what the interpreter imports at start-up from its
    installation and, on 2.7, could not before the archive was reachable."""
    if not PY3:
        # The codec registry's search function.
        import encodings  # noqa: F401
        # The encodings start-up derives from the locale (file names,
        # terminals), which the interpreter could not set without the codecs.
        import _zotinit
        _zotinit.setup()
    # With warning options the interpreter imports warnings at start-up,
    # so that they apply from the first warning on.
    if sys.warnoptions and 'warnings' not in sys.modules:
        try:
            import warnings  # noqa: F401
        except ImportError:
            pass


def _uncaught(kind, value, tb, names):
    """Reports an uncaught exception as the interpreter does: through
    sys.excepthook, with its own printing when that is the interpreter's."""
    printer = _print_exception3 if PY3 else _print_exception
    sys.last_type, sys.last_value, sys.last_traceback = kind, value, tb
    if sys.version_info >= (3, 12):
        sys.last_exc = value
    hook = getattr(sys, 'excepthook', None)
    if hook is None and PY3:
        try:
            sys.stderr.write('sys.excepthook is missing\n')
            printer(kind, value, tb, names)
        except Exception:
            pass
        return
    try:
        if hook is sys.__excepthook__:
            printer(kind, value, tb, names)
        else:
            hook(kind, value, tb)
    except Exception:
        # What the interpreter does when the hook fails; a failing
        # write to the standard error stream is passed over.
        if hook is not sys.__excepthook__:
            kind2, value2, tb2 = sys.exc_info()
            try:
                if PY3:
                    _flush(sys.stdout)
                else:
                    _end_soft_space()
                sys.stderr.write('Error in sys.excepthook:\n')
                printer(kind2, value2, tb2.tb_next, names)
                sys.stderr.write('\nOriginal exception was:\n')
                printer(kind, value, tb, names)
            except Exception:
                pass
            del tb2
