"""Choosing the interpreter to freeze for, as a user names it.

--python takes a path, or a name without '/' (python3), which is searched
on PATH as a shell searches it: the first executable file of that name in
the directories of PATH, an empty element being the current directory.
Without --python, inside an activated virtual environment (VIRTUAL_ENV
set) the environment's bin/python is the one frozen for; elsewhere the
interpreter the tool runs under.

What a user is told when the interpreter cannot serve: the package that
holds a Debian-packaged interpreter's shared library (the dpkg database
names the package that owns the interpreter), and, when the main script
does not compile under 2.7 but does under a python3 on PATH, the --python
to give.
"""
import os
import subprocess
import sys

from zotpack.base import Failure, native


def on_path(name, path=None):
    """The first executable file `name` in the directories of `path` (by
    default PATH), as a shell finds a command; None when there is none."""
    if path is None:
        path = os.environ.get('PATH', os.defpath)
    for d in path.split(os.pathsep):
        candidate = os.path.join(d or os.curdir, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def resolve(python):
    """The interpreter --python names: a path as given, a name searched on
    PATH; Failure when no such command is found."""
    if '/' in python:
        return python
    found = on_path(python)
    if found is None:
        raise Failure('cannot run the interpreter %s: no such command on PATH' % python)
    return found


def virtual_environment(environ=None):
    """The interpreter of the activated virtual environment (VIRTUAL_ENV's
    bin/python), or None when there is none."""
    environ = os.environ if environ is None else environ
    venv = environ.get('VIRTUAL_ENV')
    if not venv:
        return None
    exe = os.path.join(venv, 'bin', 'python')
    return exe if os.path.isfile(exe) and os.access(exe, os.X_OK) else None


def debian_package(path):
    """The name of the Debian package that installed `path`, or None
    (no dpkg, or a file of no package)."""
    try:
        with open(os.devnull, 'wb') as null:
            out = subprocess.check_output(['dpkg-query', '-S', os.path.realpath(path)],
                                          stderr=null)
    except (OSError, subprocess.CalledProcessError):
        return None
    line = native(out).splitlines()[0] if out else ''
    package = line.partition(':')[0].strip()
    return package or None


def missing_library(executable, name, version, owner=debian_package):
    """The message for an interpreter without its shared library `name`:
    for one installed by a Debian package, the package to install
    (libpythonX.Y, which holds the library of Debian's pythonX.Y);
    otherwise how to build one."""
    if owner(executable) is not None:
        return ('the interpreter %s has no shared library %s: install it with '
                '`apt-get install libpython%d.%d`' % ((executable, name) + tuple(version[:2])))
    return ('the interpreter %s has no shared library %s (build it with --enable-shared)'
            % (executable, name))


# Compiles the file argv[1] under the interpreter running it: status 0
# when it compiles.
COMPILES = 'import sys\ncompile(open(sys.argv[1], "rb").read(), sys.argv[1], "exec")\n'


def python3_for(script):
    """The name of a python3 on PATH under which `script` compiles, to
    suggest when it does not compile under 2.7; None when there is none."""
    exe = on_path('python3')
    if exe is None:
        return None
    try:
        with open(os.devnull, 'wb') as null:
            status = subprocess.call([exe, '-c', COMPILES, script], stdout=null, stderr=null)
    except OSError:
        return None
    return 'python3' if status == 0 else None


def hint_for(failure, script, python_given):
    """One more line for a Failure of a build under 2.7 that could not
    compile the main script `script`, when it is Python 3 code; None
    otherwise."""
    if python_given or sys.version_info[0] != 2 or not script:
        return None
    if not str(failure).startswith('cannot compile %s' % script):
        return None
    python3 = python3_for(script)
    if python3 is None:
        return None
    return ('%s compiles as Python 3: freeze it for Python 3 with --python %s'
            % (script, python3))
