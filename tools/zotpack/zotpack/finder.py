# The program's imports: the standard module finder, run over the main
# script and the modules it reaches, with the tool's own directory out of
# the search path.
import ast
import imp
import modulefinder
import os
import re
import sys

from zotpack import TOOL_DIR, Failure, missing

# The modules the bootstrap puts into every package; a program never
# collects its own copy.
BOOT_MODULES = ('_zotimport', '_zotboot')

# Codecs whose modules need the East Asian codec extension modules (about
# 1.5 MB extracted on every start); --hidden-import adds one.
EAST_ASIAN_CODECS = re.compile(
    r'^(big5|big5hkscs|cp932|cp949|cp950|euc_\w+|gb\w*|hz|iso2022_\w+|johab|shift_jis\w*)$')


def is_main_guard(stmt):
    """True for a top-level `if __name__ == '__main__':`."""
    if not isinstance(stmt, ast.If) or not isinstance(stmt.test, ast.Compare):
        return False
    t = stmt.test
    if len(t.ops) != 1 or not isinstance(t.ops[0], ast.Eq):
        return False
    sides = [t.left, t.comparators[0]]
    names = [s.id for s in sides if isinstance(s, ast.Name)]
    strs = [s.s for s in sides if isinstance(s, ast.Str)]
    return names == ['__name__'] and strs == ['__main__']


def is_self_test(stmt):
    """True for a top-level `def _test():`, the standard library's
    convention for a module's self-test, called only from its main block."""
    return isinstance(stmt, ast.FunctionDef) and stmt.name == '_test'


class Finder(modulefinder.ModuleFinder):
    """The standard module finder, except that an imported module's
    `if __name__ == '__main__':` block and `_test` function are not
    searched: they run only when the module is the main program, which the
    main script alone is. (The standard library's self-tests would
    otherwise pull in doctest, pdb, readline and unittest for a program
    that imports heapq.)"""

    def load_module(self, fqname, fp, pathname, file_info):
        if file_info[2] != imp.PY_SOURCE or fqname == '__main__':
            return modulefinder.ModuleFinder.load_module(self, fqname, fp, pathname, file_info)
        tree = ast.parse(fp.read() + '\n', pathname)
        tree.body = [s for s in tree.body if not is_main_guard(s) and not is_self_test(s)]
        m = self.add_module(fqname)
        m.__file__ = pathname
        m.__code__ = compile(tree, pathname, 'exec')
        self.scan_code(m.__code__, m)
        return m


class Collection(object):
    def __init__(self):
        self.modules = {}     # dotted name -> (is package, source path)
        self.extensions = {}  # dotted name -> path
        self.missing = []     # missing.Missing records


def search_path(script):
    """The script's directory, then the interpreter's path without the
    tool's own directory."""
    return [os.path.dirname(script)] + [
        p for p in sys.path[1:] if os.path.abspath(p or '.') != TOOL_DIR]


def find_modules(script, hidden_imports=(), excludes=(), compress=True, encrypt=False):
    finder = Finder(path=search_path(script), excludes=list(excludes) + list(BOOT_MODULES))
    try:
        finder.run_script(script)
        wanted = ['encodings'] + (['zlib'] if compress or encrypt else [])
        for name in wanted:
            if name not in excludes:
                finder.import_hook(name)
        enc = finder.modules.get('encodings')
        if enc is not None and enc.__path__:
            for f in sorted(os.listdir(enc.__path__[0])):
                base, ext = os.path.splitext(f)
                if ext == '.py' and base != '__init__' and not EAST_ASIAN_CODECS.match(base):
                    if 'encodings.' + base not in excludes:
                        finder.import_hook('encodings.' + base)
        for name in hidden_imports:
            try:
                finder.import_hook(name)
            except ImportError:
                raise Failure('hidden import not found: %s' % name)
    except SyntaxError, e:
        raise Failure('cannot compile %s, line %s: %s' % (e.filename, e.lineno, e.msg))
    coll = Collection()
    for name, m in finder.modules.items():
        if name == '__main__' or not m.__file__:
            continue
        if m.__file__.endswith('.so'):
            coll.extensions[name] = m.__file__
        else:
            coll.modules[name] = (m.__path__ is not None, m.__file__)
    coll.missing = missing.report(finder, script)
    return coll
