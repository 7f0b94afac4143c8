"""Package data and distribution metadata.

The files a program's packages read beside their modules, and the
metadata of the distributions it uses, as (work-directory name, source
path) pairs that the build extracts into the work directory.

Package data: the files of every collected package's directory and of
its subdirectories that are not packages themselves (a subpackage's data
comes with the subpackage), named <package path>/<relative path>
("lib2to3/Grammar.txt"): beside the package's modules, whose __file__ is
WORKDIR/<package path>/<module>.pyc. Left out by default: the package's
own sources and compiled modules (Python sources in its non-package
subdirectories are data, as fixtures and templates), extension modules,
test directories, caches, version-control and editor files. A rule's `data` patterns take files the
default leaves out; its `exclude-data` patterns and --exclude-data leave
files out (fnmatch on the work-directory name).

Rules name more (zotpack/rules.py): `binaries`, native libraries of a
package's directory extracted under their own names; `data-dirs`, a
directory a package's function names on the build machine (Debian's
matplotlib: /usr/share/matplotlib/mpl-data), shipped where the package
looks at run time; `beside-script`, directories beside the main script.

Distribution metadata: a .dist-info or .egg-info directory (or .egg-info
file) of the module search path, shipped whole to the work directory,
which is on sys.path, when the program collected one of the
distribution's top-level modules, loaded one of its entry points, or a
rule names the distribution (zotpack/dists.py reads them); the first one
of a name on the path wins, as for pkg_resources.
"""
import fnmatch
import os
import posixpath
import subprocess
import sys

from zotpack import dists
from zotpack.base import RUNTIME_DIR
from zotpack.progress import warn

SKIP_DIRS = frozenset(['test', 'tests', '__pycache__', 'CVS', 'RCS', 'SCCS'])
SKIP_FILES = ('*.py', '*.pyc', '*.pyo', '*.pyd', '*.so', '*.so.*', '.*', '*~', '#*#', '*.orig',
              '*.rej', '*.bak', '*.swp')
# Below a package's own directory, Python sources are data.
DATA_SKIP = tuple(p for p in SKIP_FILES if p != '*.py')


def matches(name, patterns):
    """Whether `name` matches one of the fnmatch `patterns`."""
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def is_package_dir(path):
    """Whether the directory `path` is a package (it holds an __init__ module)."""
    return any(os.path.isfile(os.path.join(path, '__init__' + s)) for s in ('.py', '.pyc', '.pyo'))


def package_dirs(coll):
    """(work-directory name, directory) of every package of the Collection,
    by name."""
    for name in sorted(coll.modules):
        is_pkg, init = coll.modules[name]
        if is_pkg:
            yield name.replace('.', '/'), os.path.dirname(init)


def package_data(coll, exclude_patterns=()):
    """(work-directory name, source path) of the data of every package in
    the Collection, sorted."""
    include = [p for r in coll.rules for p in r.data]
    exclude = [p for r in coll.rules for p in r.exclude_data] + list(exclude_patterns)
    out = []
    for base, top in package_dirs(coll):
        for root, dirs, files in walk_once(top):
            rel_root = os.path.relpath(root, top).replace(os.sep, '/')
            skipped = rel_root != '.' and any(
                d in SKIP_DIRS or d.startswith('.') for d in rel_root.split('/'))
            # The package's own directory holds its modules and subpackages
            # (collected apart); below it everything is data, sources of
            # scripts and fixtures too, since no import can reach them there.
            in_package = rel_root == '.'
            if in_package:
                dirs[:] = sorted(d for d in dirs if not is_package_dir(os.path.join(root, d)))
            else:
                dirs.sort()
            for f in sorted(files):
                path = os.path.join(root, f)
                if not os.path.isfile(path):
                    continue  # a FIFO, a socket, a dangling link
                rel = posixpath.normpath(posixpath.join(base, rel_root, f))
                default = not skipped and not matches(f, SKIP_FILES if in_package else DATA_SKIP)
                if (default or matches(rel, include)) and not matches(rel, exclude):
                    out.append((rel, path))
    return sorted(out)


def package_binaries(coll):
    """(work-directory name, source path) of the files of collected
    packages' directories that a rule's `binaries` patterns name (native
    libraries a package loads by file name), sorted; the collected
    extension modules' own files left out (they are extracted as
    modules)."""
    patterns = [p for r in coll.rules for p in r.binaries]
    if not patterns:
        return []
    extensions = set(os.path.realpath(p) for p in coll.extensions.values())
    out = []
    for base, top in package_dirs(coll):
        for f in sorted(os.listdir(top)):
            path = os.path.join(top, f)
            rel = base + '/' + f
            if (matches(rel, patterns) and os.path.isfile(path)
                    and os.path.realpath(path) not in extensions):
                out.append((rel, path))
    return sorted(out)


def is_elf(path):
    """Whether the file `path` is an ELF file (a shared library)."""
    try:
        with open(path, 'rb') as f:
            return f.read(4) == b'\x7fELF'
    except IOError:
        return False


def walk_once(top):
    """os.walk of `top` that follows linked directories (Debian links
    Babel's locale-data to /usr/share), each real directory once: a link
    cannot loop."""
    seen = set()
    for root, dirs, files in os.walk(top, followlinks=True):
        real = os.path.realpath(root)
        if real in seen:
            dirs[:] = []
            continue
        seen.add(real)
        yield root, dirs, files


def tree_files(src, dest):
    """(work-directory name, source path) of the regular files below the
    directory `src`, named below `dest`."""
    out = []
    for root, dirs, files in walk_once(src):
        dirs[:] = sorted(d for d in dirs if not d.startswith('.') and d != '__pycache__')
        for f in sorted(files):
            path = os.path.join(root, f)
            if os.path.isfile(path) and not matches(f, ('.*', '*~', '*.pyc')):
                rel = os.path.relpath(path, src).replace(os.sep, '/')
                out.append((posixpath.join(dest, rel), path))
    return out


# Asks the target interpreter for a package's data directory: argv is the
# module, the function and the module search path.
ASK_DIRECTORY = ('import sys\n'
                 'module, function = sys.argv[1:3]\n'
                 'sys.path[:] = sys.argv[3:]\n'
                 'sys.stdout.write(str(getattr(__import__(module, fromlist=["_"]), function)()))\n')


def asked_directory(module, function, path):
    """The directory MODULE.FUNCTION() names under this interpreter with
    the module search `path`, or None (warned) when it cannot tell."""
    try:
        # The run-time fixes' module holds the functions asked about the
        # interpreter's own installation (tcl_library_dir).
        proc = subprocess.Popen([sys.executable, '-B', '-E', '-s', '-c', ASK_DIRECTORY, module,
                                 function] + [p or '.' for p in path] + [RUNTIME_DIR],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
    except OSError as e:
        warn('cannot ask %s.%s() for its data: %s' % (module, function, e))
        return None
    lines = err.decode('utf-8', 'replace').strip().splitlines()
    if proc.returncode != 0:
        warn('cannot ask %s.%s() for its data: %s' % (module, function,
                                                      lines[-1] if lines else proc.returncode))
        return None
    found = out.decode('utf-8', 'replace')
    if not os.path.isdir(found):
        warn('%s.%s() names no directory: %r' % (module, function, found))
        return None
    return found


def outside_data(coll, script, path, exclude_patterns=()):
    """(work-directory name, source path) of the data that rules name
    outside the packages' directories: the directories of their
    `data-dirs` (those that are not a collected package's own), and
    their `beside-script` directories beside the main script; less
    the files the `exclude-data` patterns and `exclude_patterns` name."""
    exclude = [p for r in coll.rules for p in r.exclude_data] + list(exclude_patterns)
    packages = [os.path.realpath(os.path.dirname(init))
                for is_pkg, init in coll.modules.values() if is_pkg]
    out = []
    for rule in coll.rules:
        for module, function, dest in rule.data_dirs:
            found = asked_directory(module, function, path)
            if found is None:
                continue
            real = os.path.realpath(found)
            if any(real == p or real.startswith(p + os.sep) for p in packages):
                continue  # shipped as package data
            out.extend(tree_files(found, dest))
        for name in rule.beside_script:
            found = os.path.join(os.path.dirname(os.path.abspath(script)), name)
            if os.path.isdir(found):
                out.extend(tree_files(found, name))
    return sorted(set(pair for pair in out if not matches(pair[0], exclude)))


def distribution_files(coll, path):
    """(work-directory name, source path) of the metadata of the
    distributions the Collection uses, found on the module search `path`
    (zotpack/dists.py): those installing one of its top-level modules,
    those whose entry points it collected, those a rule names."""
    tops = coll.top_levels()
    wanted = set(coll.distributions)
    asked = set(dists.normalise(d) for r in coll.rules for d in r.distributions)
    index = dists.Index(path)
    out = []
    for dist in index.dists:
        if not (dist.tops & tops or dist.key in wanted or dist.key in asked):
            continue
        if os.path.isfile(dist.path):
            out.append((dist.entry, dist.path))
            continue
        out.extend(tree_files(dist.path, dist.entry))
    for key in sorted(asked - set(d.key for d in index.dists)):
        warn('no metadata found for the distribution %s' % key)
    return sorted(out)
