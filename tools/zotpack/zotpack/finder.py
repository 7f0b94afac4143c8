"""The program's imports, found with the standard module finder.

The finder runs over the main script and the modules it reaches, with the
tool's own directory out of the search path; then, until nothing more is
added, each extension module collected is read for the modules its code
imports (zotpack/native.py) and the per-package rules (zotpack/rules.py)
of every package collected apply.

Every import found is recorded, importer and imported (Finder.imports,
Collection.chain): what brought a module in is a chain of them.

A module's imports are found as the running interpreter's module finder
finds them: on 2.7 by its scan of the bytecode (scan_opcodes_25, redone
here faster, see code_events), on 3.x by its own scan_opcodes.
"""
import ast
import dis
import fnmatch
import marshal
import modulefinder
import os
import re
import sys
import sysconfig
import types

from zotpack import buildcache, dists, missing, native, target, weight
from zotpack.base import PY3, RUNTIME_DIR, TOOL_DIR, Failure, to_bytes
from zotpack.progress import warn

if PY3:
    import importlib.machinery
    SUFFIXES = tuple(importlib.machinery.all_suffixes())
    EXTENSION_SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)
else:
    import imp
    SUFFIXES = tuple(s for s, _, _ in imp.get_suffixes())
    EXTENSION_SUFFIXES = tuple(s for s, _, kind in imp.get_suffixes() if kind == imp.C_EXTENSION)
# The module finder's kind of a Python source (imp.PY_SOURCE), and ours of
# a namespace package (3.x: a directory without __init__.py), which the
# standard finder has none for.
PY_SOURCE = 1
NAMESPACE = -1

# The modules the bootstrap puts into every package; a program never
# collects its own copy.
BOOT_MODULES = ('_zotimport', '_zotboot')
# The run-time fixes (runtime/_zotfixes.py), in every module archive.
FIXES_MODULE = '_zotfixes'
# Subpackages that "pkg.*" leaves out: a package's own tests.
TEST_PACKAGES = ('test', 'tests')
# The name of a module file or package directory a package's listing
# holds: importlib.import_module imports names that are no identifiers
# (Django's migrations, "0001_initial"), as pkgutil.iter_modules lists
# them; scripts beside the modules ("django-admin.py") are left out.
MODULE_NAME = re.compile(r'^[A-Za-z0-9_]+$')


def string_value(node):
    """The value of a string literal node, else None."""
    if isinstance(node, getattr(ast, 'Constant', ())) and isinstance(node.value, str):
        return node.value
    if sys.version_info < (3, 8) and isinstance(node, ast.Str):
        return node.s
    return None


def is_main_guard(stmt):
    """True for a top-level `if __name__ == '__main__':`."""
    if not isinstance(stmt, ast.If) or not isinstance(stmt.test, ast.Compare):
        return False
    t = stmt.test
    if len(t.ops) != 1 or not isinstance(t.ops[0], ast.Eq):
        return False
    sides = [t.left, t.comparators[0]]
    names = [s.id for s in sides if isinstance(s, ast.Name)]
    strs = [string_value(s) for s in sides if string_value(s) is not None]
    return names == ['__name__'] and strs == ['__main__']


def is_self_test(stmt):
    """True for a top-level `def _test():`, the standard library's
    convention for a module's self-test, called only from its main block."""
    return isinstance(stmt, ast.FunctionDef) and stmt.name == '_test'


def installation_dirs():
    """(the standard library's directories, the site directories), real
    paths: code below the first and not below the second is the
    interpreter's, not the program's own."""
    paths = sysconfig.get_paths()
    stdlib = set(os.path.realpath(paths[k]) for k in ('stdlib', 'platstdlib'))
    site = set(os.path.realpath(paths[k]) for k in ('purelib', 'platlib'))
    site.update(os.path.join(d, 'dist-packages') for d in stdlib)
    return tuple(stdlib), tuple(site)


def below(path, dirs):
    """Whether `path` is one of the directories `dirs` or below one."""
    return any(path == d or path.startswith(d + os.sep) for d in dirs)


def names_in(dirs):
    """The names of the modules and packages in the directories `dirs`: a
    set of names (a package is a directory with an __init__ file)."""
    found = set()
    for d in dirs:
        try:
            entries = os.listdir(d)
        except OSError:
            continue
        for entry in entries:
            full = os.path.join(d, entry)
            if os.path.isdir(full):
                if MODULE_NAME.match(entry) and any(os.path.isfile(
                        os.path.join(full, '__init__' + s)) for s in SUFFIXES):
                    found.add(entry)
                continue
            for suffix in SUFFIXES:
                stem = entry[:-len(suffix)]
                if entry.endswith(suffix) and MODULE_NAME.match(stem) and stem != '__init__':
                    found.add(stem)
    return found


# Functions that import the module their first argument names.
IMPORTING_CALLS = ('__import__', 'import_module', 'import_fresh_module', 'import_deprecated')


def literal_imports(tree):
    """The absolute module names that calls of IMPORTING_CALLS in `tree`
    give as a string literal, in order."""
    names = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or not node.args:
            continue
        func, arg = node.func, node.args[0]
        called = (func.id if isinstance(func, ast.Name)
                  else func.attr if isinstance(func, ast.Attribute) else None)
        value = string_value(arg)
        if (called in IMPORTING_CALLS and value and not value.startswith('.')
                and value not in names):
            names.append(value)
    return names


def may_name(source, words):
    """False when no word of `words` occurs in `source`: a syntax tree of it
    cannot hold them as names or strings."""
    return any(to_bytes(w) in source for w in words)


def source_literals(source, pathname):
    """literal_imports of a module's source."""
    if not may_name(source, IMPORTING_CALLS):
        return []
    return literal_imports(ast.parse(source + b'\n', pathname))


# The opcodes the module finder's scan looks at (scan_opcodes_25).
STORE_OPS = (dis.opmap['STORE_NAME'], dis.opmap['STORE_GLOBAL'])
IMPORT_NAME, LOAD_CONST = dis.opmap['IMPORT_NAME'], dis.opmap['LOAD_CONST']
SCANNED_BYTES = tuple(chr(op) for op in STORE_OPS + (IMPORT_NAME,)) if not PY3 else ()


def code_events3(code):
    """What the 3.x module finder's scan_code meets in `code` and the code
    objects in it, in its order: the events of its own scan_opcodes, which
    needs no finder."""
    events = list(modulefinder.ModuleFinder.scan_opcodes(None, code))
    for c in code.co_consts:
        if isinstance(c, types.CodeType):
            events += code_events3(c)
    return events


def code_events(code, skipped=()):
    """What the module finder's scan (ModuleFinder.scan_opcodes_25) yields
    for `code` and the code objects in it, in the order its scan_code meets
    them: ("store", (name,)), ("import", (fromlist, name)), ... Only names
    and constants: marshal keeps them. The same loop, 3-4x faster: bytes
    read from a bytearray, and a code object in which no byte could be a
    scanned opcode passed over.

    `skipped` holds (first, last) line ranges of the module's top-level
    statements to leave out, as if they were not in its source: the
    module's own instructions on those lines, and the code objects that
    start there (functions and classes defined in them)."""
    events = []
    if any(b in code.co_code for b in SCANNED_BYTES):
        ops = bytearray(code.co_code)
        names, consts = code.co_names, code.co_consts
        i = extended = 0
        op1 = op2 = arg1 = arg2 = None  # the two instructions before, EXTENDED_ARG left out
        starts = list(dis.findlinestarts(code)) if skipped else []
        line, start = None, 0
        while i < len(ops):
            while start < len(starts) and starts[start][0] <= i:
                line = starts[start][1]
                start += 1
            if skipped and any(first <= line <= last for first, last in skipped):
                # A left-out statement's instruction: no event, and it
                # is not one of the two before an import outside.
                i += 3 if ops[i] >= dis.HAVE_ARGUMENT else 1
                op1 = op2 = arg1 = arg2 = None
                continue
            op = ops[i]
            if op >= dis.HAVE_ARGUMENT:
                arg = ops[i + 1] + ops[i + 2] * 256 + extended
                i += 3
                extended = 0
                if op == dis.EXTENDED_ARG:
                    extended = arg * 65536
                    continue
            else:
                arg = None
                i += 1
            if op in STORE_OPS:
                events.append(('store', (names[arg],)))
            elif op == IMPORT_NAME and op1 == op2 == LOAD_CONST:
                level, fromlist = consts[arg2], consts[arg1]
                if level == -1:
                    events.append(('import', (fromlist, names[arg])))
                elif level == 0:
                    events.append(('absolute_import', (fromlist, names[arg])))
                else:
                    events.append(('relative_import', (level, fromlist, names[arg])))
            op2, arg2, op1, arg1 = op1, arg1, op, arg
    for c in code.co_consts:
        if isinstance(c, types.CodeType) and not any(
                first <= c.co_firstlineno <= last for first, last in skipped):
            events += code_events(c)
    return events


class ScannedCode(object):
    """A module's code as the finder holds it: the events of its scan,
    which scan_code replays (they name no code object to descend into)."""
    co_code = ''
    co_consts = ()

    def __init__(self, events):
        self.events = events


def read_module(source, pathname, relname):
    """(scan events, literal imports, archive code) of a module's source:
    the code_events of the code the finder searches (without its main
    block and self-test), the names literal_imports finds, and marshal data
    of the code the module archive holds (compiled as the build compiles it,
    under `relname`) when that is the same code, else None.

    The syntax tree is built only for a source naming '__main__', '_test' or
    an importing call: building it costs three times the compilation. It
    gives the lines of the main block and the self-test, which the scan of
    the compiled code then leaves out, so that the source is compiled once.
    """
    try:
        code = compile(source, relname, 'exec', 0, True)
    except (SyntaxError, TypeError, ValueError):
        code = None  # reported as the syntax tree's errors are, below
    events = code_events3 if PY3 else code_events
    if code is not None and not may_name(source, ('__main__', '_test') + IMPORTING_CALLS):
        return events(code), [], target.dumps(code)
    tree = ast.parse(source + b'\n', pathname)
    left_out = [s for s in tree.body if is_main_guard(s) or is_self_test(s)]
    tree.body = [s for s in tree.body if s not in left_out]
    literals = literal_imports(tree) if may_name(source, IMPORTING_CALLS) else []
    if code is None or (PY3 and left_out):
        # On 3.x the code of the tree without the left-out statements is
        # scanned (the interpreter's scan cannot leave out lines); on 2.7
        # only when just the source with a newline added compiles.
        return (events(compile(tree, pathname, 'exec')), literals,
                target.dumps(code) if code is not None else None)
    if PY3:  # nothing left out
        return events(code), literals, target.dumps(code)
    skipped = [(s.lineno, max(getattr(n, 'lineno', s.lineno) for n in ast.walk(s)))
               for s in left_out]
    return code_events(code, skipped), literals, target.dumps(code)


class Finder(modulefinder.ModuleFinder):
    """The standard module finder, except that:

    - an imported module's `if __name__ == '__main__':` block and `_test`
      function are not searched: they run only when the module is the main
      program, which the main script alone is. (The standard library's
      self-tests would otherwise pull in doctest, pdb, readline and unittest
      for a program that imports heapq.)
    - modules matching `patterns` (fnmatch) are excluded like `excludes`,
      unless `wanted` names them, or `trees` a package above them;
    - a module of `program_only` (top-level names) is followed from the
      program's own code (weight.is_own_file of `script` and
      `installation`), from another program-only module, from the command
      line, and from library code that requires it: an import there that
      missing.guarded_imports does not call optional (not inside a try
      catching ImportError, nor in a branch for another Python or
      platform). The interpreter's standard library never brings one;
      other imports of it are left out, and listed in `left_out`;
    - while collecting every module below a package (`collect_tree`), a
      module that does not compile is kept as `broken` (importing it in the
      frozen program raises the SyntaxError that the interpreter would
      raise) or, failing otherwise, left out with a warning; elsewhere it
      is an error;
    - a call naming a module by a literal, `__import__('x')`,
      `importlib.import_module('x')` or the test suite's
      `import_module('x')` and `import_deprecated('x')`, imports it when
      it is found (a call is how code imports what it can do without, so a
      module not found is not reported);
    - what a module's source gives (its code and literal imports) comes from
      the build cache `cache` when it holds it."""

    def __init__(self, path, excludes=(), patterns=(), wanted=(), trees=(), program_only=(),
                 cache=None, native_named=(), script=None, installation=missing.INSTALLATION):
        modulefinder.ModuleFinder.__init__(self, path=path, excludes=list(excludes))
        self.cache = cache or buildcache.Cache()
        self.reader_id = None
        self.archived = {}  # dotted name -> marshal data of its code for the archive
        self.patterns = list(patterns)
        self.wanted = set(wanted)
        self.trees = set(trees)
        self.program_only = set(program_only)
        self.script = script
        self.library_roots = installation
        self.guards = {}  # importer's name -> missing.guarded_imports of its source
        self.installation = installation_dirs()
        self.left_out = set()
        self.optional_left_out = set()  # those of left_out a library imports optionally
        self.lenient = False
        self.uncompilable = set()
        self.broken = {}  # dotted name -> SyntaxError at compilation
        self.namespaces = set()  # the namespace packages' dotted names (3.x)
        self.native_named = set(native_named)  # see scan_native
        self.native_scanned = set()  # the extension modules scan_native has read
        self.listings = {}  # dotted package name -> names_below
        # Who imports what: importer -> [dotted names, in the order first
        # imported]. An importer is a module's name, or while no module's
        # code is read the origin find_modules names (an option, a rule).
        self.importer = None
        self.imports = {}

    def is_excluded(self, name):
        """Whether the module `name` is left out: excluded by name, or matching
        a pattern unless wanted or below a package collected whole."""
        if name in self.excludes:
            return True
        parts = name.split('.')
        if name in self.wanted or any('.'.join(parts[:i]) in self.trees
                                      for i in range(1, len(parts))):
            return False
        return any(fnmatch.fnmatchcase(name, p) for p in self.patterns)

    def find_module(self, name, path, parent=None):
        """The standard finder's find_module, which also finds 3.x namespace
        packages; a module is_excluded leaves is recorded as excluded."""
        fullname = parent.__name__ + '.' + name if parent is not None else name
        if fullname not in self.excludes and self.is_excluded(fullname):
            self.excludes.append(fullname)  # the missing list leaves it out
        if PY3 and name not in sys.builtin_module_names:
            # A namespace package has a ModuleSpec without a loader, which
            # the standard module finder of 3.x dereferences: found here,
            # its directories (every portion on the path) as the "path".
            found = importlib.machinery.PathFinder.find_spec(
                name, self.path if path is None else path)
            if found is not None and found.loader is None:
                return None, list(found.submodule_search_locations), ('', '', NAMESPACE)
        return modulefinder.ModuleFinder.find_module(self, name, path, parent)

    def is_own_code(self, module):
        """Whether `module` is the program's own code: the main script, or a
        file outside the interpreter's installation or in its site directories."""
        if module.__name__ == '__main__' or not module.__file__:
            return True
        stdlib, site = self.installation
        path = os.path.realpath(module.__file__)
        return not below(path, stdlib) or below(path, site)

    def left_to_the_program(self, name, caller, level=-1):
        """True (and `name` recorded in left_out) when `name` is a
        program-only module that `caller` may not bring."""
        top = name.partition('.')[0]
        if (level > 0 or top not in self.program_only or caller is None
                or caller.__name__.partition('.')[0] in self.program_only):
            return False
        if self.is_own_code(caller):
            if self.is_program(caller) or self.requires(caller, name):
                return False
            self.optional_left_out.add(top)
        self.left_out.add(top)
        return True

    def is_program(self, module):
        """Whether `module` is the program's own code, not a library's: the
        main script, a file below its directory or outside the
        interpreter's installation (weight.is_own_file)."""
        if module.__name__ == '__main__' or not module.__file__ or self.script is None:
            return True
        return weight.is_own_file(module.__file__, self.script, self.library_roots)

    def requires(self, module, name):
        """Whether `module`, library code, imports `name` in a statement
        that is not optional. A module without a source (an extension
        module) is taken to require what it imports; a name its source
        imports by no statement (an importing call) is optional."""
        if module.__name__ not in self.guards:
            tree = missing.source_tree(module.__file__)
            self.guards[module.__name__] = None if tree is None else missing.guarded_imports(tree)
        guards = self.guards[module.__name__]
        return guards is None or guards.get(name, True) is False

    def _safe_import_hook(self, name, caller, fromlist, level=-1):
        """The standard finder's, except that the shortcut on a name recorded
        missing before holds only for an absolute import: written relative
        (`from .thread import x`, or 2.7's `import thread` in a package)
        the same name is another module, which is searched."""
        if self.left_to_the_program(name, caller, level):
            return
        absolute = level == 0 or caller is None or (
            level < 0 and not caller.__path__ and '.' not in caller.__name__)
        if absolute and name in self.badmodules:
            self._add_badmodule(name, caller)
            return
        try:
            self.import_hook(name, caller, level=level)
        except ImportError as e:
            self.msg(2, 'ImportError:', str(e))
            self._add_badmodule(name, caller)
            return
        except SyntaxError as e:
            if not PY3:  # 2.7's finder stops; find_modules reports it
                raise
            self.msg(2, 'SyntaxError:', str(e))
            self._add_badmodule(name, caller)
            return
        for sub in fromlist or ():
            fullname = name + '.' + sub
            if absolute and fullname in self.badmodules:
                self._add_badmodule(fullname, caller)
                continue
            try:
                self.import_hook(name, caller, [sub], level=level)
            except ImportError as e:
                self.msg(2, 'ImportError:', str(e))
                self._add_badmodule(fullname, caller)

    def record(self, fqname):
        """Records that the current importer imports `fqname`."""
        names = self.imports.setdefault(self.importer, [])
        if fqname not in names:
            names.append(fqname)

    def import_module(self, partname, fqname, parent):
        """The standard finder's, which every import of a module passes
        through (its packages' too); the import is recorded."""
        m = modulefinder.ModuleFinder.import_module(self, partname, fqname, parent)
        if m is not None:
            self.record(m.__name__)
        return m

    def scan_code(self, co, m):
        """The standard finder's scan, with `m` the importer of what it finds."""
        saved, self.importer = self.importer, m.__name__
        try:
            modulefinder.ModuleFinder.scan_code(self, co, m)
        finally:
            self.importer = saved

    def load_module(self, fqname, fp, pathname, file_info):
        """The standard finder's load_module, except that a module's source
        is read through the build cache (read), a namespace package loads as
        a name, and a module that does not compile is an error, or while
        collecting a package whole kept as broken or left out (see the
        class)."""
        if file_info[2] == NAMESPACE:
            m = self.add_module(fqname)
            m.__path__ = pathname
            self.namespaces.add(fqname)
            return m
        if file_info[2] != PY_SOURCE:
            return modulefinder.ModuleFinder.load_module(self, fqname, fp, pathname, file_info)
        if fqname == '__main__':
            m = modulefinder.ModuleFinder.load_module(self, fqname, fp, pathname, file_info)
            with open(pathname, 'rb' if PY3 else 'rU') as f:
                self.import_literals(source_literals(f.read(), pathname), m)
            return m
        if fqname in self.uncompilable:
            raise ImportError('cannot compile %s' % pathname)
        # A package's module exists already, with its __path__ (load_package).
        known = self.modules.get(fqname)
        relname = fqname.replace('.', '/') + (
            '/__init__.py' if known is not None and known.__path__ is not None else '.py')
        if PY3:  # the file's bytes (the finder may have opened it as text)
            with open(pathname, 'rb') as f:
                source = f.read().replace(b'\r\n', b'\n').replace(b'\r', b'\n')
        else:
            source = fp.read()
        try:
            events, literals, archived = self.read(source, pathname, relname)
        except SyntaxError as e:
            if not self.lenient:
                raise
            warn('%s does not compile (%s, line %s: %s); importing it raises SyntaxError'
                 % (fqname, e.filename, e.lineno, e.msg))
            self.uncompilable.add(fqname)
            self.broken[fqname] = (os.path.basename(pathname) == '__init__.py', e)
            raise ImportError('cannot compile %s' % pathname)
        except (TypeError, ValueError) as e:
            if not self.lenient:
                raise Failure('cannot compile %s: %s' % (pathname, e))
            warn('%s left out: cannot compile %s: %s' % (fqname, pathname, e))
            self.uncompilable.add(fqname)
            raise ImportError('cannot compile %s' % pathname)
        m = self.add_module(fqname)
        m.__file__ = pathname
        m.__code__ = ScannedCode(events)
        if archived is not None:
            self.archived[fqname] = archived
        self.scan_code(m.__code__, m)
        self.import_literals(literals, m)
        return m

    def scan_opcodes_25(self, co, *args):
        """The scan events of `co` (2.7): those read_module recorded for a module
        read here, else the standard scan's."""
        if isinstance(co, ScannedCode):
            return iter(co.events)
        return modulefinder.ModuleFinder.scan_opcodes_25(self, co, *args)

    def scan_opcodes(self, co, *args):
        """The scan events of `co` (3.x): those read_module recorded for a module
        read here, else the standard scan's."""
        if isinstance(co, ScannedCode):
            return iter(co.events)
        return modulefinder.ModuleFinder.scan_opcodes(self, co, *args)

    def read(self, source, pathname, relname):
        """read_module's result, through the build cache; its key holds the
        source of this module, whose code computes the result."""
        if self.cache.root is None:
            return read_module(source, pathname, relname)
        if self.reader_id is None:
            self.reader_id = buildcache.python_identity() + buildcache.source_identity(__file__)
        payload = self.cache.through(
            'finder', (self.reader_id, pathname, relname, source),
            lambda: marshal.dumps(read_module(source, pathname, relname)))
        return marshal.loads(payload)

    def import_literals(self, names, caller):
        """Imports the modules `names` that `caller` names by a literal in an
        importing call, when they are found."""
        # On 3.x such a call imports the name absolutely; 2.7's finder
        # tries it relative to the caller's package first.
        level = 0 if PY3 else -1
        saved, self.importer = self.importer, caller.__name__
        try:
            self.import_names(names, caller, level)
        finally:
            self.importer = saved

    def import_names(self, names, caller, level):
        """import_literals' imports, the importer set."""
        for name in names:
            if self.left_to_the_program(name, caller, level):
                continue
            try:
                self.import_hook(name, caller, None, level)
            except ImportError:
                pass

    def submodules(self, package):
        """The dotted names of the modules and packages directly below
        `package` (collected already) found in its directories, sorted."""
        m = self.modules.get(package)
        if m is None or not m.__path__:
            return []
        return sorted(package + '.' + n for n in names_in(m.__path__))

    def names_below(self, dotted):
        """The names of the modules and packages directly below the package
        `dotted`, collected or not, found on disk (a set, empty when it is
        no package); the listings are kept."""
        if dotted not in self.listings:
            head, _, last = dotted.rpartition('.')
            m = self.modules.get(dotted)
            if m is not None:
                dirs = m.__path__ or []
            elif head:
                dirs = [os.path.join(d, last) for d in self.package_dirs(head)]
            else:
                dirs = []
            self.listings[dotted] = names_in(dirs)
        return self.listings[dotted]

    def package_dirs(self, dotted):
        """The directories of the package `dotted` (collected or not)."""
        m = self.modules.get(dotted)
        if m is not None:
            return list(m.__path__ or [])
        head, _, last = dotted.rpartition('.')
        if not head or last not in self.names_below(head):
            return []
        return [d for d in (os.path.join(p, last) for p in self.package_dirs(head))
                if os.path.isdir(d)]

    def scan_native(self, name, path):
        """Imports what the extension module `name` (the file `path`) names
        in its strings (zotpack/native.py): modules of its own top-level
        package by dotted name, modules of its own package by a whole
        string, modules below an enclosing package by a whole dotted
        string relative to it, modules of another collected top-level
        package by a whole dotted string that names one, and the modules the
        rules mark native-import; never a test package. A name of
        its own package that does not import is passed over (the string
        was no import); a rules' module not found is reported missing."""
        try:
            with open(path, 'rb') as f:
                data = f.read()
        except (IOError, OSError):
            return
        caller = self.modules[name]
        top, package = name.partition('.')[0], name.rpartition('.')[0]
        wanted = []
        if package:
            for text in native.dotted_texts(data, top):
                resolved = native.resolve(text, self.names_below)
                if (resolved != top and resolved != name and resolved not in wanted
                        and not set(resolved.split('.')) & set(TEST_PACKAGES)):
                    wanted.append(resolved)
            for sibling in sorted(self.names_below(package)):
                full = package + '.' + sibling
                if (full not in wanted and full != name and sibling not in TEST_PACKAGES
                        and native.holds_string(data, sibling)):
                    wanted.append(full)
            # Dotted names relative to an enclosing package.
            enclosing = package
            while enclosing:
                for first in sorted(self.names_below(enclosing)):
                    if first in TEST_PACKAGES:
                        continue
                    for text in native.relative_texts(data, first):
                        resolved = native.resolve(enclosing + '.' + text, self.names_below)
                        if resolved.count('.') > enclosing.count('.') and (
                                resolved != name and resolved not in wanted):
                            wanted.append(resolved)
                enclosing = enclosing.rpartition('.')[0]
        # Modules of other packages the program collects, named whole.
        for text in native.foreign_texts(data, top):
            if (text.partition('.')[0] in self.modules and text not in wanted
                    and not set(text.split('.')) & set(TEST_PACKAGES)
                    and native.resolve(text, self.names_below) == text):
                wanted.append(text)
        saved, self.importer = self.importer, name
        try:
            for module in wanted:
                if module in self.modules:
                    self.record(module)
                    continue
                if self.is_excluded(module):
                    continue
                try:
                    self.import_hook(module, caller, None, 0)
                except (ImportError, SyntaxError):
                    pass
            for module in sorted(self.native_named):
                if module != name and native.holds_string(data, module):
                    self._safe_import_hook(module, caller, None, 0)
        finally:
            self.importer = saved

    def found(self, package, strict):
        """Whether the package `package` is found (and collected); with
        `strict`, one that is not found is an error (ImportError)."""
        try:
            self.import_hook(package)
        except ImportError:
            if strict:
                raise
            return False
        return True

    def collect_tree(self, package, strict, skips=()):
        """Collects `package` and, recursively, every module below it but
        its test packages and the modules matching `skips` (fnmatch
        patterns); with `strict`, a package that is not found is an
        error."""
        if not self.found(package, strict):
            return
        lenient, self.lenient = self.lenient, True
        try:
            for name in self.submodules(package):
                if (self.is_excluded(name) or name.rpartition('.')[2] in TEST_PACKAGES
                        or any(fnmatch.fnmatchcase(name, p) for p in skips)):
                    continue
                try:
                    self.import_hook(name)
                except ImportError:
                    continue
                if self.modules[name].__path__:
                    self.collect_tree(name, False, skips)
        finally:
            self.lenient = lenient

    def collect(self, name, strict, skips=()):
        """Collects a module named on the command line or in a rule;
        "pkg.*" is pkg and every module below it but those matching
        `skips`; "pkg.PATTERN" (fnmatch: "PIL.*ImagePlugin") the modules
        directly below pkg whose names match it."""
        if name.endswith('.*'):
            self.collect_tree(name[:-2], strict, skips)
        elif any(c in name.rpartition('.')[2] for c in '*?['):
            package = name.rpartition('.')[0]
            if not self.found(package, strict):
                return
            for sub in self.submodules(package):
                if fnmatch.fnmatchcase(sub, name) and not self.is_excluded(sub):
                    self.collect(sub, False)
        elif strict:
            self.import_hook(name)
        else:
            try:
                self.import_hook(name)
            except ImportError:
                pass


class Collection(object):
    """What find_modules found of a program."""
    def __init__(self):
        self.modules = {}     # dotted name -> (is package, source path)
        self.extensions = {}  # dotted name -> path
        self.missing = []     # missing.Missing records
        self.rules = []       # the rules that applied
        self.fixes = {}       # module name -> [_zotfixes function names]
        self.left_out = []    # program-only modules imported only by the library
        # those of left_out found on the search path that library code,
        # not the interpreter's standard library, imports optionally: the
        # build names them
        self.optional_left_out = []
        self.broken = {}      # dotted name -> (is package, SyntaxError): see Finder
        self.namespaces = []  # namespace packages (3.x): a name, no code, sorted
        # dotted name -> marshal data of its code, when the finder compiled
        # it as the archive holds it
        self.archived = {}
        # the normalised names of the distributions whose entry points
        # brought modules (zotpack/dists.py), beside those of the modules'
        self.distributions = []
        # importer -> the dotted names it imports (Finder.imports): a
        # module's name, '__main__' for the main script, or an origin
        # (START_UP, HIDDEN_IMPORT, COLLECT, rule_origin)
        self.imports = {}

    def chain(self, name):
        """The shortest chain of imports that brings the module `name` in:
        [first importer, ..., name], the first being '__main__' (the main
        script) when the program's code reaches it, else the origin that
        collected it (START_UP, HIDDEN_IMPORT, COLLECT, a rule_origin);
        None when nothing imports it."""
        origins = [o for o in sorted(o for o in self.imports if o is not None) if o != '__main__'
                   and o not in self.modules and o not in self.extensions]
        for roots in (['__main__'], origins):
            parents = dict((r, None) for r in roots if r in self.imports)
            queue = list(parents)
            while queue:
                following = []
                for current in queue:
                    for imported in self.imports.get(current, ()):
                        if imported not in parents:
                            parents[imported] = current
                            following.append(imported)
                queue = following
            if name in parents:
                found = [name]
                while parents[found[-1]] is not None:
                    found.append(parents[found[-1]])
                return found[::-1]
        return None

    def top_levels(self):
        """The top-level names of the modules, extension modules and namespace
        packages found."""
        return set(n.partition('.')[0]
                   for n in list(self.modules) + list(self.extensions) + self.namespaces)


class Plugins(object):
    """The entry points a program loads (zotpack/dists.py): those of the
    groups it consumes, in every distribution of its search path, and
    those an installer's wrapper script names; `used` holds the
    distributions they come from."""

    def __init__(self, finder, script):
        self.finder = finder
        self.script = script
        self.index = dists.Index(finder.path)
        self.all_groups = self.index.groups()
        self.dist_tops = self.index.tops()
        self.own_groups = set()
        self.read = set()  # the program's own files searched for group names
        self.tried = set()  # the entry points' modules collected or tried
        self.used = set()

    def wrapper(self):
        """Collects the entry points that the main script, an installer's
        wrapper, loads by name."""
        with open(self.script, 'rb') as f:
            source = f.read()
        for name, group, ep_name in dists.wrapper_entry_points(source):
            dist = self.index.named(name)
            if dist is None:
                continue
            self.used.add(dist.key)
            for g, n, module in dist.entry_points:
                if (g, n) == (group, ep_name):
                    self.tried.add(module)
                    self.finder.collect(module, False)

    def own_files(self):
        """The source files of the program's own code not searched yet:
        the main script, the modules found in its directory (not in a
        directory of the search path below it, a virtual environment's)."""
        finder = self.finder
        mine = os.path.dirname(os.path.abspath(self.script))
        others = tuple(d for d in (os.path.abspath(p) for p in finder.path[1:] if p)
                       if below(d, (mine,)) and d != mine)
        for m in list(finder.modules.values()):
            path = m.__file__
            if not path or path in self.read or not (path.endswith('.py')
                                                     or m.__name__ == '__main__'):
                continue
            full = os.path.abspath(path)
            if m.__name__ == '__main__' or below(full, (mine,)) and not below(full, others):
                self.read.add(path)
                yield path

    def collect(self, rules):
        """Collects the modules of the entry points in the groups consumed
        now; True when it tried any new one."""
        for path in self.own_files():
            try:
                with open(path, 'rb') as f:
                    self.own_groups |= dists.named_groups(f.read(), self.all_groups)
            except IOError:
                continue
        tops = set(n.partition('.')[0] for n in self.finder.modules) & self.dist_tops
        groups = dists.groups_of(tops, self.all_groups) | self.own_groups
        groups.update(g for r in rules for g in r.entry_point_groups)
        new = False
        for dist, module in self.index.consumed(groups):
            self.used.add(dist.key)
            if module not in self.tried:
                self.tried.add(module)
                new = True
                self.finder.collect(module, False)
        return new


# The recursion limit while the finder runs (see find_modules).
FINDER_RECURSION = 5000
# The importers find_modules names for what no module's code imports.
START_UP = '(start-up)'
HIDDEN_IMPORT = '--hidden-import'
COLLECT = '--collect'
ENTRY_POINTS = '(entry points)'


def rule_origin(rule):
    """The importer named for what the rule `rule` collects."""
    return '(rule [%s])' % rule.origin.rpartition('[')[2].rstrip(']')


def is_extension(path):
    """Whether the module file `path` is an extension module."""
    return bool(path) and path.endswith(EXTENSION_SUFFIXES)


def search_path(script):
    """The script's directory, then the interpreter's path without the
    tool's own directory."""
    return [os.path.dirname(script)] + [
        p for p in sys.path[1:] if os.path.abspath(p or '.') != TOOL_DIR]


def computed_imports():
    """(module, name) pairs: modules of this interpreter's standard library
    that import a module whose name they compute at run time, so that no
    finder sees it. Python 3's sysconfig reads the build's configuration
    from _sysconfigdata_ABIFLAGS_PLATFORM_MULTIARCH."""
    pairs = []
    if PY3:
        name = getattr(sysconfig, '_get_sysconfigdata_name', None)
        if name is not None:
            pairs.append(('sysconfig', name()))
    return pairs


def find_modules(script, hidden_imports=(), excludes=(), compress=True, encrypt=False,
                 rules=(), collect=(), cache=None, installation=missing.INSTALLATION):
    """The Collection of a program: what the main script imports, the
    --hidden-import and --collect modules, the modules the applying rules
    add, less the excluded ones; `installation` are the directories where
    nothing is the program's own code (see Finder)."""
    trees = set(h[:-2] for h in hidden_imports if h.endswith('.*')) | set(collect)
    wanted = set(h for h in hidden_imports if not h.endswith('.*')) | trees
    patterns = [p for r in rules for p in r.exclude_modules]
    program_only = set(m for r in rules if r.program_only for m in r.modules)
    native_named = set(m for r in rules if r.native_import for m in r.modules)
    finder = Finder(search_path(script), list(excludes) + list(BOOT_MODULES),
                    patterns, wanted, trees, program_only, cache, native_named, script,
                    installation)
    applied = []
    plugins = Plugins(finder, script)
    # The finder recurses once per module of a chain of imports (each
    # module found while the one importing it is read): about ten frames,
    # and a program over Debian's scientific packages chains some 150.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, FINDER_RECURSION))
    try:
        finder.run_script(script)
        finder.importer = '__main__'  # a wrapper script loads its entry point
        plugins.wrapper()
        finder.importer = START_UP
        finder.load_file(os.path.join(RUNTIME_DIR, FIXES_MODULE + '.py'))
        for name in ['encodings'] + (['zlib'] if compress or encrypt else []):
            if name not in excludes:
                finder.import_hook(name)
        finder.importer = HIDDEN_IMPORT
        for name in hidden_imports:
            try:
                finder.collect(name, True)
            except ImportError:
                raise Failure('hidden import not found: %s' % name)
        finder.importer = COLLECT
        for name in collect:
            try:
                finder.collect(name + '.*', True)
            except ImportError:
                raise Failure('--collect: package not found: %s' % name)
        while True:
            for module, computed in computed_imports():
                if module in finder.modules and computed not in finder.modules:
                    finder.importer = module
                    finder.collect(computed, False)
            natives = sorted(n for n, m in finder.modules.items()
                             if n not in finder.native_scanned and is_extension(m.__file__))
            for name in natives:
                finder.native_scanned.add(name)
                finder.scan_native(name, finder.modules[name].__file__)
            new = [r for r in rules if r not in applied
                   and any(r.covers(m) for m in finder.modules)]
            for rule in new:
                applied.append(rule)
                finder.importer = rule_origin(rule)
                for name in rule.hidden_imports:
                    finder.collect(name, False, rule.tree_skips)
            finder.importer = ENTRY_POINTS
            if not plugins.collect(applied) and not new and not natives:
                break
    except SyntaxError as e:
        raise Failure('cannot compile %s, line %s: %s' % (e.filename, e.lineno, e.msg))
    finally:
        sys.setrecursionlimit(limit)
    coll = Collection()
    for name, m in finder.modules.items():
        if name == '__main__' or not m.__file__:
            continue
        if m.__file__.endswith('.so'):
            coll.extensions[name] = m.__file__
        else:
            coll.modules[name] = (m.__path__ is not None, m.__file__)
    coll.broken = dict(finder.broken)
    coll.namespaces = sorted(finder.namespaces)
    coll.archived = dict((n, c) for n, c in finder.archived.items() if n in coll.modules)
    coll.rules = applied
    coll.distributions = sorted(plugins.used)
    coll.imports = dict((k, list(v)) for k, v in finder.imports.items())
    for rule in applied:
        for module, function in rule.fixes:
            if module in coll.modules and function not in coll.fixes.get(module, []):
                coll.fixes.setdefault(module, []).append(function)
    tops = coll.top_levels()
    coll.left_out = sorted(finder.left_out - tops)
    left = finder.optional_left_out - tops
    coll.optional_left_out = sorted(left & names_in(finder.path)) if left else []
    for name in list(finder.badmodules):
        if name.partition('.')[0] in coll.left_out:
            del finder.badmodules[name]
    coll.missing = missing.report(finder, script)
    return coll
