"""The report of modules the program imports that were not found.

Each module the finder could not find comes with the modules that import
it, whether every one of those imports is optional (inside a `try` that
catches ImportError, which the program survives, or in a branch of an `if`
on the Python version or the platform, meant for another one), and whether
the program's own code imports it. Names that can never be found on Linux
under CPython 2.7 or 3.x (other platforms' modules, other interpreters'
internals) are left out: the standard library imports them on the
platforms that have them.

The program's own code is the main script, the modules found in its
directory and every module found outside the interpreter's installation
and the user's site-packages. A missing import of its own code that is
not optional is a warning, or under --strict an error; the rest is
listed in the summary.
"""
import ast
import importlib
import os
import re
import site
import sys
import warnings

from zotpack.base import PY3, Failure
from zotpack.progress import warn

# Modules that exist only elsewhere, matched by name or by a dotted prefix
# ('Carbon' covers 'Carbon.File'); the value says where they exist.
ELSEWHERE = {
    # Windows
    'nt': 'Windows', '_winreg': 'Windows', 'winreg': 'Windows', 'msvcrt': 'Windows',
    '_subprocess': 'Windows', '_winapi': 'Windows', 'winsound': 'Windows', '_msi': 'Windows',
    'win32api': 'Windows', 'win32con': 'Windows', 'win32pipe': 'Windows',
    'win32wnet': 'Windows', 'win32evtlog': 'Windows', 'win32evtlogutil': 'Windows',
    'win32com': 'Windows', 'win32file': 'Windows', 'win32process': 'Windows',
    'win32service': 'Windows', 'pywintypes': 'Windows', 'netbios': 'Windows',
    'ce': 'Windows CE', 'dos': 'DOS',
    # OS/2, RISC OS, VMS
    'os2': 'OS/2', '_emx_link': 'OS/2',
    'riscos': 'RISC OS', 'riscosenviron': 'RISC OS', 'riscospath': 'RISC OS',
    'rourl2path': 'RISC OS', 'vms_lib': 'VMS',
    # Mac OS
    'MacOS': 'Mac OS', 'Carbon': 'Mac OS', 'EasyDialogs': 'Mac OS', 'gestalt': 'Mac OS',
    '_gestalt': 'Mac OS', '_scproxy': 'Mac OS', 'Audio_mac': 'Mac OS', 'ic': 'Mac OS',
    'macfs': 'Mac OS', 'Nav': 'Mac OS',
    # IRIX and SunOS audio
    'al': 'IRIX', 'AL': 'IRIX', 'cl': 'IRIX', 'sgi': 'IRIX',
    'sunaudiodev': 'SunOS', 'SUNAUDIODEV': 'SunOS',
    # Jython
    'java': 'Jython', 'org.python': 'Jython', 'com.sun.jna': 'Jython',
    # PyPy and Python 3 internals
    '__pypy__': 'PyPy', '_frozen_importlib': 'Python 3',
    '_frozen_importlib_external': 'Python 3', '_imp': 'Python 3',
    # Windows parts of Python 3's library
    '_overlapped': 'Windows', '_wmi': 'Windows',
    # A name dummy_threading gives a module at run time
    '_dummy_threading': 'dummy_threading at run time',
}

# Exceptions whose handler catches an ImportError.
CATCHES_IMPORT_ERROR = frozenset(['ImportError', 'ModuleNotFoundError', 'Exception',
                                  'StandardError', 'BaseException'])
# The statements of a try: ast.TryExcept on 2.x, ast.Try (and ast.TryStar,
# 3.11's try/except*) on 3.x.
TRY_NODES = tuple(getattr(ast, n) for n in ('TryExcept', 'Try', 'TryStar') if hasattr(ast, n))
# The definitions whose bodies are judged on their own.
FUNCTION_NODES = tuple(getattr(ast, n) for n in ('FunctionDef', 'AsyncFunctionDef', 'Lambda')
                       if hasattr(ast, n))

# Names in an `if` test that make both its branches conditional on the
# Python version, the platform or a type checker (`if PY3:`,
# `if sys.version_info >= (3,):`, `if sys.platform == 'win32':`,
# `if os.name == 'nt':`, `if TYPE_CHECKING:`): what either branch imports
# may be meant for another Python or platform.
CONDITION_NAME = re.compile(r'(?i)^(version_info|hexversion|platform|(is_)?py_?[23]k?\d*|'
                            r'type_checking|mypy_check_running|(is_|on_)?win(dows|32)?)$')


def elsewhere(name):
    """Where a module that cannot exist here exists, or None."""
    parts = name.split('.')
    for i in range(len(parts), 0, -1):
        where = ELSEWHERE.get('.'.join(parts[:i]))
        if where:
            return where
    return None


class Missing(object):
    """A module not found: its name, the modules importing it (by display
    name), whether every import of it is optional and whether the
    program's own code imports it unguarded."""

    def __init__(self, name, importers, optional, own):
        self.name = name
        self.importers = importers
        self.optional = optional
        self.own = own

    def __repr__(self):
        return 'Missing(%r, %r, optional=%r, own=%r)' % (
            self.name, self.importers, self.optional, self.own)

    def describe(self, limit=3):
        """'NAME (imported by A, B and N more)'."""
        shown = self.importers[:limit]
        more = len(self.importers) - len(shown)
        return '%s (imported by %s%s)' % (self.name, ', '.join(shown),
                                          ' and %d more' % more if more else '')


def catches_import_error(handler):
    """Whether the except clause `handler` catches ImportError."""
    t = handler.type
    if t is None:
        return True
    return names_import_error(t.elts if isinstance(t, ast.Tuple) else [t])


def suppresses_import_error(item):
    """True for a with-statement item `suppress(ImportError)` (contextlib's,
    by any name ending in suppress)."""
    call = item.context_expr
    if not isinstance(call, ast.Call):
        return False
    f = call.func
    name = f.id if isinstance(f, ast.Name) else f.attr if isinstance(f, ast.Attribute) else None
    return name == 'suppress' and names_import_error(call.args)


def names_import_error(kinds):
    """True when one of the exception expressions `kinds` names a class
    that catches ImportError."""
    for k in kinds:
        name = k.id if isinstance(k, ast.Name) else k.attr if isinstance(k, ast.Attribute) else None
        if name in CATCHES_IMPORT_ERROR:
            return True
    return False


def imported_names(node):
    """The names an import statement records in the finder: the module as
    written and its dotted prefixes, and for `from M import a` also M.a."""
    names = set()
    if isinstance(node, ast.Import):
        for alias in node.names:
            parts = alias.name.split('.')
            names.update('.'.join(parts[:i]) for i in range(1, len(parts) + 1))
    else:
        base = node.module or ''
        if base:
            parts = base.split('.')
            names.update('.'.join(parts[:i]) for i in range(1, len(parts) + 1))
        names.update((base + '.' if base else '') + a.name for a in node.names if a.name != '*')
    return names


def is_condition(test):
    """True for an `if` test on the Python version or the platform."""
    for node in ast.walk(test):
        name = node.id if isinstance(node, ast.Name) else \
            node.attr if isinstance(node, ast.Attribute) else None
        if name and CONDITION_NAME.match(name):
            return True
        if (isinstance(node, ast.Attribute) and node.attr == 'name'
                and isinstance(node.value, ast.Name) and node.value.id == 'os'):
            return True
    return False


def guarded_imports(tree, found=None):
    """{name: True if every import of it in `tree` is optional}: inside the
    body of a try whose handlers catch ImportError or of a `with
    suppress(ImportError):` (Python 3's contextlib), or in a branch of an
    `if` on the Python version or the platform. A function's body is
    judged on its own: a try around its definition does not guard its
    imports.

    With `found`, a predicate on the names the finder records, an import
    in a handler that catches ImportError is optional too when the try's
    body imports a module that is found: it is the fallback for a module
    that is there (`try: from _thread import get_ident` / `except
    ImportError: from _dummy_thread import get_ident`), never run."""
    seen = {}

    def visit(node, guarded):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for name in imported_names(node):
                seen[name] = seen.get(name, True) and guarded
            return
        if isinstance(node, FUNCTION_NODES):
            guarded = False
        if isinstance(node, ast.If) and is_condition(node.test):
            for child in node.body + node.orelse:
                visit(child, True)
            return
        if isinstance(node, ast.With) and any(suppresses_import_error(item)
                                              for item in getattr(node, 'items', ())):
            for child in node.body:
                visit(child, True)
            return
        if isinstance(node, TRY_NODES):
            catching = [h for h in node.handlers if catches_import_error(h)]
            inner = guarded or bool(catching)
            for child in node.body:
                visit(child, inner)
            fallback = guarded or bool(catching and found is not None
                                       and any(found(n) for n in body_imports(node.body)))
            for child in node.handlers:
                visit(child, fallback if child in catching else guarded)
            for child in node.orelse + getattr(node, 'finalbody', []):
                visit(child, guarded)
            return
        for child in ast.iter_child_nodes(node):
            visit(child, guarded)

    visit(tree, False)
    return seen


def body_imports(body):
    """The names the import statements of `body` (statements, not those
    of functions defined there) record in the finder, modules only: `from
    M import a` gives M."""
    names = []
    for stmt in body:
        for node in ast.walk(stmt):
            if isinstance(node, ast.Import):
                names.extend(a.name for a in node.names)
            elif isinstance(node, ast.ImportFrom) and node.module:
                names.append(node.module)
    return names


def module_imports(tree):
    """The names, as the finder records them, that `tree` imports as
    modules (`import a.b`, `from a.b import c`: a, a.b, never a.b.c)."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            written = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module:
            written = [node.module]
        else:
            continue
        for w in written:
            parts = w.split('.')
            names.update('.'.join(parts[:i]) for i in range(1, len(parts) + 1))
    return names


def source_tree(path, script=False):
    """The syntax tree of the source file `path`, or None when it is none or
    does not parse; a module's file is a source when it ends in .py, the
    main `script` whatever its name (a console script has none)."""
    if not path or not (script or path.endswith('.py')):
        return None
    try:
        with open(path, 'rb') as f:
            return ast.parse(f.read() + b'\n', path)
    except (IOError, SyntaxError, TypeError, ValueError):
        return None


def under(path, directory):
    """Whether `path` lies below `directory`."""
    directory = directory.rstrip(os.sep) + os.sep
    return path.startswith(directory)


def is_found(finder, name):
    """True when the finder has `name` as a module, or as a global of its
    package found (a name the package sets, like os.path)."""
    if name in finder.modules:
        return True
    pkg, _, last = name.rpartition('.')
    m = finder.modules.get(pkg)
    return m is not None and last in m.globalnames


def package_attribute(finder, name, as_modules):
    """True when `name` is P.x, P a package found and x no module or
    package in its directories, and no importer imports it as a module
    (`as_modules`, the names they do): `from P import x` takes an attribute
    of P (numpy's uint8, pygments.formatters' HtmlFormatter), which the
    module finder tries as a module too."""
    pkg, _, last = name.rpartition('.')
    m = finder.modules.get(pkg)
    if m is None or not m.__path__ or name in as_modules:
        return False
    return last not in finder.names_below(pkg)


def library_attribute(finder, name):
    """On Python 3, True when `name` is P.x, P a package of the
    interpreter's standard library that the finder found and that has the
    attribute x once imported here (the tool runs under the target
    interpreter): a name P sets at run time, which no scan sees
    (multiprocessing's get_context, from its default context; asyncio's
    names from its platform's modules)."""
    pkg, _, last = name.rpartition('.')
    m = finder.modules.get(pkg)
    if not PY3 or m is None or not m.__path__ or not m.__file__ or finder.is_own_code(m):
        return False
    try:
        with warnings.catch_warnings():  # lib2to3's deprecation, ...
            warnings.simplefilter('ignore')
            return hasattr(importlib.import_module(pkg), last)
    except Exception:
        return False


def relative_bases(finder, importer):
    """The packages an import written in `importer` may be relative to, at
    levels 1, 2, ...: the importer itself when it is a package, then its
    enclosing ones."""
    bases = []
    while True:
        base = package_at(finder, importer, len(bases) + 1)
        if not base:
            return bases
        bases.append(base)


def relative_imports(tree):
    """{name as the finder records it: level} of the explicit relative
    imports in `tree` (`from .a import b` records a and a.b at level 1)."""
    found = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level:
            for name in imported_names(node):
                found[name] = node.level
    return found


def package_at(finder, importer, level):
    """The package an import at `level` in `importer` is relative to."""
    parts = importer.split('.')
    m = finder.modules.get(importer)
    keep = len(parts) - level + (1 if m is not None and m.__path__ else 0)
    return '.'.join(parts[:keep]) if keep > 0 else None


# Where installed libraries live: the interpreter's installation (its real
# one under a virtualenv) and the user's site-packages.
INSTALLATION = tuple(p for p in (sys.prefix, sys.exec_prefix, getattr(sys, 'real_prefix', None),
                                 getattr(sys, 'base_prefix', None),
                                 getattr(site, 'USER_SITE', None)) if p)


def report(finder, script, installation=INSTALLATION):
    """The modules not found, as a sorted list of Missing. `finder` has run
    over `script`, the main script; `installation` are the interpreter's
    directories, where nothing is the program's own code."""
    roots = [os.path.realpath(os.path.dirname(os.path.abspath(script)))]
    installation = set(os.path.realpath(p) for p in installation)
    trees = {}
    relatives = {}
    as_modules = {}

    def own(importer):
        if importer == '__main__':
            return True
        m = finder.modules.get(importer)
        if m is None or not m.__file__:
            return False
        path = os.path.realpath(m.__file__)
        return any(under(path, r) for r in roots) or not any(
            under(path, i) for i in installation)

    def analyse(importer):
        if importer not in trees:
            m = finder.modules.get(importer)
            tree = source_tree(m.__file__ if m is not None else None, importer == '__main__')

            def found(name):
                bases = relative_bases(finder, importer)
                return is_found(finder, name) or any(is_found(finder, b + '.' + name)
                                                     for b in bases)
            trees[importer] = guarded_imports(tree, found) if tree is not None else {}
            relatives[importer] = relative_imports(tree) if tree is not None else {}
            as_modules[importer] = module_imports(tree) if tree is not None else set()

    def guarded(importer, name):
        analyse(importer)
        return trees[importer].get(name, False)

    def absolute(name, importers):
        # A name written relative (`from .packages.six.moves import x` in
        # urllib3) is shown from its top-level package.
        for i in importers:
            analyse(i)
            level = relatives[i].get(name)
            base = level and package_at(finder, i, level)
            if base:
                return base + '.' + name
        return name

    found = []
    for name in finder.any_missing_maybe()[0]:
        # os sets os.path at run time; a module found but failing to scan
        # (a relative import outside a package) is recorded as bad too.
        if (name == 'os.path' or name in finder.modules or elsewhere(name)
                or name in finder.broken or library_attribute(finder, name)
                or excluded_below(finder, name)):
            continue
        recorded = sorted(finder.badmodules[name])
        full = absolute(name, recorded)
        if six_moves(finder, full) or vendored(finder, full) or excluded_below(finder, full):
            continue
        written = set()
        for i in recorded:
            analyse(i)
            written |= as_modules[i]
        if name in written:
            written.add(full)
        if package_attribute(finder, full, written):
            continue
        # The finder records `from . import x`, written in package P or a
        # module of it, as P.x imported by '-': P stands for the importer.
        importers = sorted(set(name.rpartition('.')[0] or '-' if i == '-' else i
                               for i in finder.badmodules[name]))
        # An import inside a package may be relative to it: found so, it is
        # not missing for that importer.
        importers = [i for i in importers if not any(
            is_found(finder, base + '.' + name) for base in relative_bases(finder, i))]
        if not importers:
            continue
        optional = all(guarded(i, name) for i in importers)
        mine = any(own(i) and not guarded(i, name) for i in importers)
        shown = [script if i == '__main__' else i for i in importers]
        found.append(Missing(full, shown, optional, mine))
    return merged(found)


def merged(records):
    """The Missing records, one per name (the finder may record a module
    under two names, relative and absolute), sorted by name."""
    by_name = {}
    for m in records:
        seen = by_name.get(m.name)
        if seen is None:
            by_name[m.name] = m
        else:
            by_name[m.name] = Missing(m.name, sorted(set(seen.importers + m.importers)),
                                      seen.optional and m.optional, seen.own or m.own)
    return [by_name[n] for n in sorted(by_name)]


def six_moves(finder, name):
    """True for a name below the `moves` of a six module that was found
    (any vendored copy): six makes those modules at run time, from the
    standard library's, which its rule collects."""
    head, sep, _ = name.partition('.moves')
    return bool(sep) and head.rpartition('.')[2] == 'six' and head in finder.modules and (
        name == head + '.moves' or name.startswith(head + '.moves.'))


def excluded_below(finder, name):
    """True for a name below an excluded module (--exclude pandas leaves
    out pandas.core.frame too): the user left it out."""
    parts = name.split('.')
    return any('.'.join(parts[:i]) in finder.excludes for i in range(1, len(parts)))


def vendored(finder, name):
    """True for P.extern.X where P.extern was found and P._vendor.X (or the
    top-level X) was: the vendoring import hook of setuptools and
    pkg_resources makes P.extern.X from it at run time."""
    head, sep, rest = name.partition('.extern.')
    return bool(sep) and head + '.extern' in finder.modules and (
        head + '._vendor.' + rest in finder.modules or rest in finder.modules)


def check(missing, strict):
    """Warns about the program's own imports not found, or with `strict`
    fails naming them."""
    own = [m for m in missing if m.own]
    if not own:
        return
    if strict:
        raise Failure('module%s not found: %s' % (
            's' if len(own) > 1 else '', ', '.join(m.describe() for m in own)))
    for m in own:
        warn('module not found: %s' % m.describe())


def summary_lines(missing):
    """What the build's summary says about the modules not found that are
    not the program's own: one line for those that library code imports
    without a guard (an ImportError only when that code runs: a package
    not installed is named once, by its top-level name), one line for the
    optional ones."""
    lines = []
    library = [m.name for m in missing if not m.own and not m.optional]
    if library:
        lines.append('not found, imported by library code only (fails only when that code '
                     'runs): %s' % ', '.join(top_names(library)))
    optional = [m.name for m in missing if not m.own and m.optional]
    if optional:
        lines.append('not found, optional (ImportError caught, or for another Python or '
                     'platform): %s' % ', '.join(top_names(optional)))
    return lines


def top_names(names):
    """The sorted `names`, those below another one of them left out
    (IPython covers IPython.core)."""
    names = sorted(set(names))
    return [n for n in names if not any(n.startswith(o + '.') for o in names)]
