# The bootstrap of a zotpack program: the last compiled module ('m') of the
# package, run by the launcher before the module archive is on sys.path and
# before any script, so it uses builtin modules and _zotimport only.
#
# It makes the interpreter describe the frozen program instead of the build
# machine: sys.frozen is True, sys._zot_workdir (and sys.prefix,
# sys.exec_prefix) is the work directory the launcher extracted into,
# sys.executable the launcher's executable, and the work directory leaves
# the environment the program and its children see (_ZOTPASS2, and its
# place in front of LD_LIBRARY_PATH; the dynamic loader of this process
# read LD_LIBRARY_PATH at its start and keeps using it). It installs the
# module archive's path hook.
#
# The package's script entry is a one-line stub calling run(NAME, FIXES): the main
# script's code object, compiled at build time under its own file name,
# comes from the archive and runs in __main__'s namespace. An uncaught
# exception is printed by sys.excepthook without this module's frame and
# ends the program with status 1, as the interpreter does for a script.
import posix
import sys

import _zotimport

# A host process running the package in itself sets no _ZOTPASS2; its
# work directory is then the first sys.path entry, and sys.frozen 'dll'.
_work = posix.environ.pop('_ZOTPASS2', None) or sys.path[0]

if not getattr(sys, 'frozen', False):
    sys.frozen = True
sys._zot_workdir = _work
sys.prefix = sys.exec_prefix = _work
try:
    sys.executable = posix.readlink('/proc/self/exe')
except OSError:
    pass


def _restore_library_path():
    # The launcher puts the work directory there made absolute.
    work = _work if _work.startswith('/') else posix.getcwd() + '/' + _work
    value = posix.environ.get('LD_LIBRARY_PATH')
    if value == work:
        del posix.environ['LD_LIBRARY_PATH']
        posix.unsetenv('LD_LIBRARY_PATH')
    elif value is not None and value.startswith(work + ':'):
        value = value[len(work) + 1:]
        posix.environ['LD_LIBRARY_PATH'] = value
        posix.putenv('LD_LIBRARY_PATH', value)


_restore_library_path()
_zotimport.install(_work)


def _archive():
    for item in sys.path:
        parts = _zotimport._split_item(item)
        if parts and not parts[2]:
            return sys.path_importer_cache.get(item) or _zotimport.ZotImporter(item)
    raise ImportError('the module archive is not on sys.path')


def run(name, fixes=None):
    # fixes: {module name: [_zotfixes function names]}, see _zotimport.fixes.
    _zotimport.fixes.update(fixes or {})
    # What the interpreter imports at start-up from its installation: the
    # codec registry's search function, now that the archive is reachable.
    import encodings
    # The encodings start-up derives from the locale (file names, terminals),
    # which the interpreter could not set without the codecs.
    import _zotinit
    _zotinit.setup()
    code = _archive().archive.script(name)
    main = sys.modules['__main__']
    try:
        exec code in main.__dict__
    except SystemExit:
        raise
    except:
        kind, value, tb = sys.exc_info()
        sys.excepthook(kind, value, tb.tb_next)
        del tb
        raise SystemExit(1)
