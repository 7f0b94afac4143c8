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

Distribution metadata: a NAME-VERSION.dist-info or .egg-info directory
(or .egg-info file) of the module search path, shipped whole to the work
directory, which is on sys.path, when the program collected one of the
distribution's top-level modules (its top_level.txt, else its RECORD)
or a rule names the distribution; the first one on the path wins, as
for pkg_resources.
"""
import fnmatch
import os
import posixpath
import re

from zotpack.finder import IDENTIFIER
from zotpack.progress import warn

SKIP_DIRS = frozenset(['test', 'tests', '__pycache__', 'CVS', 'RCS', 'SCCS'])
SKIP_FILES = ('*.py', '*.pyc', '*.pyo', '*.pyd', '*.so', '*.so.*', '.*', '*~', '#*#', '*.orig',
              '*.rej', '*.bak', '*.swp')
# Below a package's own directory, Python sources are data.
DATA_SKIP = tuple(p for p in SKIP_FILES if p != '*.py')
METADATA = re.compile(r'^(?P<name>[^-]+)-[^-]+?(-py\d\.\d+)?\.(dist|egg)-info$')


def matches(name, patterns):
    """Whether `name` matches one of the fnmatch `patterns`."""
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def is_package_dir(path):
    """Whether the directory `path` is a package (it holds an __init__ module)."""
    return any(os.path.isfile(os.path.join(path, '__init__' + s)) for s in ('.py', '.pyc', '.pyo'))


def package_data(coll, exclude_patterns=()):
    """(work-directory name, source path) of the data of every package in
    the Collection, sorted."""
    include = [p for r in coll.rules for p in r.data]
    exclude = [p for r in coll.rules for p in r.exclude_data] + list(exclude_patterns)
    out = []
    for name in sorted(coll.modules):
        is_pkg, init = coll.modules[name]
        if not is_pkg:
            continue
        top = os.path.dirname(init)
        base = name.replace('.', '/')
        for root, dirs, files in os.walk(top):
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


def normalise(name):
    """A distribution's name as its metadata directories spell it: runs of
    '-', '_' and '.' made one '-', lowercase."""
    return re.sub(r'[-_.]+', '-', name).lower()


def provided(meta):
    """The top-level modules of the distribution whose metadata directory
    is `meta`: those its top_level.txt names, else (wheels made without
    setuptools have none) the first names of the paths its RECORD lists."""
    top_level = os.path.join(meta, 'top_level.txt')
    if os.path.isfile(top_level):
        with open(top_level) as f:
            return set(f.read().split())
    names = set()
    record = os.path.join(meta, 'RECORD')
    if os.path.isfile(record):
        with open(record) as f:
            for line in f:
                first = line.split(',', 1)[0].split('/', 1)[0]
                stem = first[:-3] if first.endswith('.py') else first
                if IDENTIFIER.match(stem) and stem != '__pycache__':
                    names.add(stem)
    return names


def distribution_files(coll, path):
    """(work-directory name, source path) of the metadata of the
    distributions the Collection uses, found on the module search `path`."""
    tops = coll.top_levels()
    asked = set(normalise(d) for r in coll.rules for d in r.distributions)
    seen = set()
    out = []
    for d in path:
        try:
            entries = sorted(os.listdir(d or '.'))
        except OSError:
            continue
        for entry in entries:
            m = METADATA.match(entry)
            if not m or normalise(m.group('name')) in seen:
                continue
            full = os.path.join(d or '.', entry)
            provides = provided(full)
            dist = normalise(m.group('name'))
            if not (provides & tops or dist in asked):
                continue
            seen.add(dist)
            if os.path.isfile(full):
                out.append((entry, full))
                continue
            for root, dirs, files in os.walk(full):
                dirs.sort()
                for f in sorted(files):
                    src = os.path.join(root, f)
                    if os.path.isfile(src):
                        rel = os.path.relpath(src, d or '.').replace(os.sep, '/')
                        out.append((rel, src))
    for dist in sorted(asked - seen):
        warn('no metadata found for the distribution %s' % dist)
    return sorted(out)
