"""The interpreter a build freezes for.

It is the one running the tool (the command line re-executes the tool
under --python): what of it the package records, and the start-up zip of
a 3.x package.

The cookie's version value, the length of a compiled module's header and
the interpreter library's name follow from the version as
zotpack/contract.py says. Compiled-module entries carry the header of a
.pyc file of the version: its magic number, then zeros where the file
records the source's time stamp (and size, and flags): zero, not the
source's time, so that the same inputs give the same package bytes.

Start-up zip: Python 3 imports the codec registry (`encodings`) and the
modules of its start-up (codecs, io, abc, ...) while it initialises,
before any code of the package runs, from its default search path, which
with PYTHONHOME set to the work directory (the launcher does so while
initialising) begins with WORK/lib/pythonXY.zip (XY as in 312). A 3.x
package carries that zip as a data entry: compiled modules (.pyc, header
as above) of the start-up set, which the target interpreter itself
reports (STARTUP_PROBE), and of every module of the `encodings` package,
the codec for any locale. The start-up set and the usual codecs are
stored uncompressed (inflating needs zlib, an extension module not
loaded yet); the other codecs are deflated when the package has zlib (or
the interpreter has it built in). Members are sorted and carry a fixed
time, so that the zip's bytes depend only on its contents. After
start-up the module archive serves every other module; `encodings` and
its modules are served from the zip only (encodings.__path__ names it),
so a 3.x module archive leaves them out.
"""
import io
import marshal
import os
import subprocess
import sys
import types
import zipfile

from zotpack import contract
from zotpack.base import PY3, Failure, native

if PY3:
    import importlib.util
    MAGIC = importlib.util.MAGIC_NUMBER
else:
    import imp
    MAGIC = imp.get_magic()

VERSION = sys.version_info[:2]
STARTUP_PACKAGE = 'encodings'
# Stored in the zip whatever the start-up set: the codecs of the usual
# locales (C, POSIX, UTF-8, Latin-1).
USUAL_CODECS = ('encodings', 'encodings.aliases', 'encodings.ascii', 'encodings.latin_1',
                'encodings.utf_8')
ZIP_TIME = (1980, 1, 1, 0, 0, 0)  # the earliest time a zip records
# What the target reports of its start-up, run as python -S -E -s -W
# default: each module's name, whether it is a package and its source
# file, one module a line, tab-separated. The warning option has it import
# `warnings` as a package with an 'W' option entry does; before 3.10 a
# text stream whose encoding comes from the locale imports _bootlocale (in
# the C locale from 3.7 on, UTF-8 mode needs no locale encoding; in
# another one it does).
STARTUP_PROBE = '''
import sys
try:
    import _bootlocale
except ImportError:
    pass
for name in sorted(sys.modules):
    m = sys.modules[name]
    path = getattr(m, '__file__', None)
    if path and path.endswith('.py'):
        sys.stdout.write('%s\\t%d\\t%s\\n' % (name, hasattr(m, '__path__'), path))
'''


def pyvers(version=VERSION):
    """The cookie's version value for (major, minor)."""
    return contract.pyvers(version)


def header_size(version=VERSION):
    """The length of a compiled module's header: magic and the words after."""
    return contract.header_size(version)


# The strings a code object holds, by attribute (co_qualname from 3.11).
CODE_STRINGS = ('co_names', 'co_varnames', 'co_freevars', 'co_cellvars', 'co_filename',
                'co_name', 'co_qualname')


def dumps(code):
    """marshal data of a code object, the same bytes in any process.

    Python 3's marshal marks an object it writes for later references when
    the object has more than one reference, so its bytes could depend on
    whether this process holds the same (interned) name elsewhere: another
    module using it, the build cache serving some modules and not others.
    Every constant and name of the code is held once more here while it is
    written, so that each is marked whatever the process holds. Python 2's
    marshal writes no references."""
    if not PY3:
        return marshal.dumps(code)
    held = []

    def hold(obj):
        held.append(obj)
        if isinstance(obj, (tuple, frozenset)):
            for item in obj:
                hold(item)
        elif isinstance(obj, types.CodeType):
            hold(obj.co_consts)
            for attr in CODE_STRINGS:
                value = getattr(obj, attr, None)
                if value is not None:
                    hold(value)

    hold(code)
    return marshal.dumps(code)


def pyc_header():
    """The header of this interpreter's compiled-module entries."""
    return MAGIC + b'\0' * (header_size() - len(MAGIC))


def library_name(version=VERSION):
    """The file name of the interpreter library of (major, minor), the
    name the launcher loads (collect.interpreter_library checks the
    interpreter's own)."""
    return contract.library_name(version)


def zip_name(version=VERSION):
    """The start-up zip's name below the work directory."""
    return 'lib/python%d%d.zip' % tuple(version[:2])


def startup_modules():
    """{module name: (is package, source path)} of the modules this
    interpreter imports while it starts, without site and environment."""
    env = {'LC_ALL': 'C', 'PATH': os.environ.get('PATH', os.defpath)}
    try:
        out = subprocess.check_output(
            [sys.executable, '-S', '-E', '-s', '-W', 'default', '-c', STARTUP_PROBE], env=env)
    except (OSError, subprocess.CalledProcessError) as e:
        raise Failure('cannot ask %s for its start-up modules: %s' % (sys.executable, e))
    found = {}
    for line in native(out).splitlines():
        name, is_pkg, path = line.split('\t', 2)
        # A module known under another name than its file's (3.11+'s
        # _frozen_importlib_external is importlib/_bootstrap_external.py)
        # is left out.
        stem = os.path.splitext(os.path.basename(path))[0]
        if stem == ('__init__' if is_pkg == '1' else name.rpartition('.')[2]):
            found[name] = (is_pkg == '1', path)
    return found


def codec_modules(package_dir):
    """{module name: (False, path)} of the modules of the encodings
    package's directory `package_dir`."""
    found = {}
    for entry in sorted(os.listdir(package_dir)):
        stem = entry[:-3]
        if entry.endswith('.py') and stem != '__init__':
            found[STARTUP_PACKAGE + '.' + stem] = (False, os.path.join(package_dir, entry))
    return found


def zip_members():
    """(module name, is package, source path, stored) of every module the
    start-up zip holds, sorted by name; `stored` for the start-up set."""
    startup = startup_modules()
    if STARTUP_PACKAGE not in startup:
        raise Failure('%s imports no %s package at start-up' % (sys.executable, STARTUP_PACKAGE))
    modules = codec_modules(os.path.dirname(startup[STARTUP_PACKAGE][1]))
    modules.update(startup)
    return [(name, modules[name][0], modules[name][1], name in startup or name in USUAL_CODECS)
            for name in sorted(modules)]


def in_zip(name):
    """Whether the start-up zip serves the module `name` after start-up
    (it leaves the module archive)."""
    return name == STARTUP_PACKAGE or name.startswith(STARTUP_PACKAGE + '.')


def zip_bytes(members, deflate):
    """A zip of `members` ((member name, bytes, stored)), in that order;
    members not stored are deflated when `deflate` is true."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as z:
        for name, data, stored in members:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.create_system = 3  # Unix
            info.external_attr = 0o644 << 16
            info.compress_type = (zipfile.ZIP_STORED if stored or not deflate
                                  else zipfile.ZIP_DEFLATED)
            z.writestr(info, data)
    return buf.getvalue()


def startup_zip(compiled, deflate):
    """The start-up zip's bytes; `compiled(path, relname)` gives the
    marshal data of a module's code."""
    members = []
    for name, is_pkg, path, stored in zip_members():
        rel = name.replace('.', '/') + ('/__init__.py' if is_pkg else '.py')
        members.append((rel + 'c', pyc_header() + compiled(path, rel), stored))
    return zip_bytes(members, deflate)
