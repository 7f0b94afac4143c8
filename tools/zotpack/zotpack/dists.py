"""The installed distributions a program uses, and their entry points.

An index of the distribution metadata of the module search path:
NAME-VERSION.dist-info directories (wheels, pip), NAME-VERSION[-pyX.Y].egg-info
directories and files (setuptools, Debian's packages) and NAME.egg-info.
For each distribution the index keeps its name as importlib.metadata
normalises it (runs of '-', '_' and '.' made one '_', lowercase), the
top-level modules it installs and its entry points. The first distribution
of a name on the path wins, as for importlib.metadata and pkg_resources.

A distribution's top-level modules are the union of what its metadata
says: top_level.txt; the first names of the paths in RECORD (dist-info),
installed-files.txt (egg-info, paths relative to the egg-info directory)
and SOURCES.txt (paths in the source tree, a leading src/ or lib/ left
out); and, when none of these names any (an .egg-info file holds PKG-INFO
alone), the distribution's name made an identifier.

Entry points (entry_points.txt, "[group]" then "name = module:attr
[extras]" lines) are how a package loads plugins by name. The build
collects the modules of the entry points in the groups the program
consumes, in every distribution of the index: a group named after a
top-level module of an installed distribution that the program collects,
or below it ("flake8.extension" for flake8, "pygments.lexers" for
pygments: the naming convention of setuptools' documentation; the
standard library consumes none, though setuptools fills
"distutils.commands" for itself), a group named by a string in the
program's own code (the main script and the modules beside it), and a
group a rule names. Console and GUI scripts are programs, never loaded by
another: a script's entry point is collected only when the main script is
an installer's wrapper naming it (load_entry_point('DIST==VERSION',
'console_scripts', 'NAME')).
"""
import ast
import os
import posixpath
import re

METADATA = re.compile(r'^(?P<name>[^-]+)(-[^-]+?)?(-py\d\.\d+)?\.(?P<kind>dist|egg)-info$')
IDENTIFIER = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')
SCRIPT_GROUPS = ('console_scripts', 'gui_scripts')
# First names in a source tree's SOURCES.txt that are no module of the
# distribution.
SOURCE_ROOTS = ('src', 'lib')
NOT_MODULES = frozenset(['setup', 'tests', 'test', 'docs', 'doc', 'examples', '__pycache__'])


def normalise(name):
    """A distribution's name as importlib.metadata compares it."""
    return re.sub(r'[-_.]+', '_', name).lower()


def read_text(path):
    """The text of the file `path`, or '' when it cannot be read."""
    try:
        with open(path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')
    except (IOError, OSError):
        return ''


def module_of(first):
    """The top-level module a path's first name `first` installs, or None."""
    if first.endswith('.py'):
        stem = first[:-3]
    elif first.endswith('.so') or first.endswith('.pyd'):
        stem = first.partition('.')[0]
    else:
        stem = first
    return stem if IDENTIFIER.match(stem) and stem not in NOT_MODULES else None


def record_names(text, base=''):
    """The top-level modules of a list of installed paths (RECORD,
    installed-files.txt: CSV rows or lines), each relative to `base`."""
    names = set()
    for line in text.splitlines():
        rel = line.split(',', 1)[0].strip().strip('"')
        if not rel:
            continue
        rel = posixpath.normpath(posixpath.join(base, rel))
        if rel.startswith('../') or rel.startswith('/'):
            continue
        parts = rel.split('/')
        if parts[0].endswith('-info') or parts[0].endswith('.data'):
            continue
        name = module_of(parts[0])
        if name and (len(parts) > 1 or parts[0] != name):
            names.add(name)
    return names


def source_names(text):
    """The top-level modules that a SOURCES.txt's Python files name."""
    names = set()
    for line in text.splitlines():
        parts = line.strip().split('/')
        if len(parts) > 1 and parts[0] in SOURCE_ROOTS:
            parts = parts[1:]
        if parts[-1].endswith('.py') or parts[-1].endswith('.pyx') or parts[-1].endswith('.c'):
            name = module_of(parts[0] if len(parts) > 1 else parts[0].rsplit('.', 1)[0] + '.py')
            if name:
                names.add(name)
    return names


def parse_entry_points(text):
    """[(group, name, module)] of an entry_points.txt."""
    found = []
    group = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in '#;':
            continue
        if line.startswith('[') and line.endswith(']'):
            group = line[1:-1].strip()
            continue
        name, sep, value = line.partition('=')
        module = value.split('[', 1)[0].partition(':')[0].strip()
        if group and sep and module and all(IDENTIFIER.match(p) for p in module.split('.')):
            found.append((group, name.strip(), module))
    return found


class Distribution(object):
    """One distribution's metadata: `entry` its file or directory name,
    `path` its full path, `key` its normalised name, `tops` its top-level
    modules, `entry_points` (group, name, module) triples."""

    def __init__(self, directory, entry, name):
        self.entry = entry
        self.path = os.path.join(directory, entry)
        self.key = normalise(name)
        self.tops = set()
        self.entry_points = []
        if os.path.isdir(self.path):
            def text(f):
                return read_text(os.path.join(self.path, f))
            self.tops.update(text('top_level.txt').split())
            self.tops.update(record_names(text('RECORD')))
            self.tops.update(record_names(text('installed-files.txt'), entry))
            self.tops.update(source_names(text('SOURCES.txt')))
            self.entry_points = parse_entry_points(text('entry_points.txt'))
        self.tops = set(t for t in self.tops if IDENTIFIER.match(t))
        if not self.tops and IDENTIFIER.match(name.replace('-', '_').replace('.', '_')):
            self.tops.add(name.replace('-', '_').replace('.', '_'))

    def __repr__(self):
        return '<distribution %s at %s>' % (self.key, self.path)


class Index(object):
    """The distributions of the module search `path`, the first of a name
    winning."""

    def __init__(self, path):
        self.dists = []
        seen = set()
        for d in path:
            try:
                entries = sorted(os.listdir(d or '.'))
            except OSError:
                continue
            for entry in entries:
                m = METADATA.match(entry)
                if m and normalise(m.group('name')) not in seen:
                    seen.add(normalise(m.group('name')))
                    self.dists.append(Distribution(d or '.', entry, m.group('name')))

    def named(self, name):
        """The distribution called `name`, or None."""
        key = normalise(name)
        for dist in self.dists:
            if dist.key == key:
                return dist
        return None

    def providing(self, tops):
        """The distributions that install one of the top-level modules `tops`."""
        return [d for d in self.dists if d.tops & tops]

    def tops(self):
        """The top-level modules of every distribution of the index."""
        return set(t for d in self.dists for t in d.tops)

    def groups(self):
        """Every entry point group of the index but the scripts'."""
        return set(g for d in self.dists for g, _, _ in d.entry_points
                   if g not in SCRIPT_GROUPS)

    def consumed(self, groups):
        """(distribution, module) of every entry point in `groups`."""
        return [(d, module) for d in self.dists for g, _, module in d.entry_points
                if g in groups]


def groups_of(tops, groups):
    """The groups of `groups` named after a top-level module of `tops` or
    below one."""
    return set(g for g in groups if g.partition('.')[0] in tops)


def named_groups(source, groups):
    """The groups of `groups` that the source text `source` (bytes) holds
    as a quoted string."""
    found = set()
    for g in groups:
        for q in (b'"', b"'"):
            if (q + g.encode('utf-8') + q) in source:
                found.add(g)
    return found


def wrapper_entry_points(source):
    """(distribution, group, name) of the load_entry_point calls in an
    installer's wrapper script (its source, bytes), with literal
    arguments."""
    if b'load_entry_point' not in source:
        return []
    try:
        tree = ast.parse(source)
    except (SyntaxError, TypeError, ValueError):
        return []
    found = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or len(node.args) != 3:
            continue
        func = node.func
        called = (func.id if isinstance(func, ast.Name)
                  else func.attr if isinstance(func, ast.Attribute) else None)
        values = [literal(a) for a in node.args]
        if called == 'load_entry_point' and None not in values:
            requirement = re.match(r'\s*([A-Za-z0-9][A-Za-z0-9._-]*)', values[0])
            if requirement:
                found.append((requirement.group(1), values[1], values[2]))
    return found


def literal(node):
    """The value of a string literal node, else None."""
    value = getattr(node, 'value', getattr(node, 's', None))
    return value if isinstance(value, str) else None
