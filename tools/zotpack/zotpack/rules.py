"""Per-package rules.

What collecting a package brings along beyond what its imports show.

The rules shipped in rules.ini beside this file are read
first, then every --rules file, in the same format: an INI file of
sections, each applying when the program collects one of its modules or
a submodule of one. A section is named after a module; its `modules` key,
when present, lists the modules it applies to instead. Every other key
holds a whitespace-separated list:

  hidden-imports   modules to collect too; "pkg.*" is every module and
                   package below pkg found on disk; "!PATTERN" leaves the
                   modules matching it out of the section's "pkg.*"
                   (they are still collected when something imports them)
  exclude-modules  modules (fnmatch patterns on the dotted name) never
                   collected, unless named by --hidden-import or --collect;
                   like program-only, it holds for the whole search, since
                   it must hold before the section's modules are found
  data             work-directory names (patterns) of files of the
                   package's directory to collect though the default
                   leaves them out (sources, test directories, ...)
  exclude-data     work-directory names (patterns) of files to leave out
  binaries         work-directory names (patterns) of files of the
                   package's directory extracted under their own names
                   as shared libraries (stripped, with the libraries they
                   need): native code the package loads by file name
  data-dirs        MODULE:FUNCTION=DEST items: the directory that
                   MODULE.FUNCTION() names on the build machine (asked
                   of the target interpreter), shipped whole as the work
                   directory's DEST, where the package finds it at run
                   time; nothing when it is a collected package's own
  beside-script    names of directories beside the main script shipped
                   to the work directory under the same names (where a
                   package looks beside the module that uses it)
  entry-point-groups
                   entry point groups the package loads plugins from,
                   beside those named after it (zotpack/dists.py)
  fixes            MODULE:FUNCTION pairs: the frozen program calls
                   _zotfixes.FUNCTION(module) right after MODULE runs
  distributions    distributions whose metadata (.dist-info, .egg-info)
                   to ship
  program-only     yes or no: collected only when imported by the
                   program's own code, by a module of another
                   program-only rule, or by library code that requires
                   it (an import neither guarded against ImportError nor
                   for another Python or platform); never for the
                   interpreter's standard library (zotpack/finder.py)
  native-import    yes or no: the C code of other packages' extension
                   modules imports the section's modules (cffi's
                   compiled modules import _cffi_backend); an extension
                   module whose strings name one imports it, whether or
                   not the section applies
  python           the major versions of Python (2, 3) the section holds
                   for; without it, every version
"""
import os
import re
import sys

from zotpack.base import PY3, Failure
from zotpack.runtime import _zotfixes

if PY3:
    import configparser
else:
    import ConfigParser as configparser

SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'rules.ini')
LIST_KEYS = ('modules', 'hidden-imports', 'exclude-modules', 'data', 'exclude-data', 'fixes',
             'distributions', 'binaries', 'data-dirs', 'beside-script', 'entry-point-groups')
# A work-directory name a rule gives: names of letters, digits, '.', '_'
# and '-', between slashes.
PORTABLE = re.compile(r'^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$')
KEYS = LIST_KEYS + ('program-only', 'native-import', 'python')
YES_NO_KEYS = ('program-only', 'native-import')
MAJOR_VERSIONS = ('2', '3')


class Rule(object):
    """One section of a rules file, its lists read; `origin` names the file."""
    def __init__(self, origin, section, values):
        self.origin = '%s, section [%s]' % (origin, section)
        self.modules = tuple(values.get('modules') or [section])
        names = values.get('hidden-imports', [])
        self.hidden_imports = [n for n in names if not n.startswith('!')]
        self.tree_skips = [n[1:] for n in names if n.startswith('!')]
        self.exclude_modules = values.get('exclude-modules', [])
        self.data = values.get('data', [])
        self.exclude_data = values.get('exclude-data', [])
        self.distributions = values.get('distributions', [])
        self.program_only = values.get('program-only', False)
        self.native_import = values.get('native-import', False)
        self.pythons = tuple(int(v) for v in values.get('python', MAJOR_VERSIONS))
        self.binaries = values.get('binaries', [])
        self.beside_script = values.get('beside-script', [])
        self.entry_point_groups = values.get('entry-point-groups', [])
        self.data_dirs = []
        for item in values.get('data-dirs', []):
            source, sep, dest = item.partition('=')
            module, colon, function = source.partition(':')
            if not (sep and colon and module and function and PORTABLE.match(dest)) or \
                    '..' in dest.split('/'):
                raise Failure('%s: a data directory is MODULE:FUNCTION=DEST, DEST a '
                              'directory of the work directory, not %r' % (self.origin, item))
            self.data_dirs.append((module, function, dest))
        for name in self.beside_script:
            if not PORTABLE.match(name) or '/' in name or name in ('.', '..'):
                raise Failure('%s: beside-script takes directory names, not %r'
                              % (self.origin, name))
        self.fixes = []
        for pair in values.get('fixes', []):
            module, sep, function = pair.partition(':')
            if not sep or not module or not function:
                raise Failure('%s: a fix is MODULE:FUNCTION, not %r' % (self.origin, pair))
            if not callable(getattr(_zotfixes, function, None)) or function.startswith('_'):
                raise Failure('%s: no run-time fix named %s' % (self.origin, function))
            self.fixes.append((module, function))

    def covers(self, name):
        """True when the module `name` is one of the rule's or below one."""
        return any(name == m or name.startswith(m + '.') for m in self.modules)


def read_file(path):
    """The rules of one file, in the order of its sections."""
    # Python 2.7's parser: a repeated section or key is merged, the last
    # value winning.
    parser = configparser.RawConfigParser(strict=False) if PY3 else configparser.RawConfigParser()
    parser.optionxform = str  # keys and module names keep their case
    try:
        with open(path) as f:
            if PY3:
                parser.read_file(f, path)
            else:
                parser.readfp(f, path)
    except IOError as e:
        raise Failure('cannot read rules file %s: %s' % (path, e.strerror))
    except configparser.Error as e:
        raise Failure('rules file %s: %s' % (path, str(e).replace('\n', ' ').strip()))
    rules = []
    for section in parser.sections():
        values = {}
        for key, value in parser.items(section):
            where = '%s, section [%s]' % (path, section)
            if key not in KEYS:
                raise Failure('%s: unknown key %r' % (where, key))
            if key in YES_NO_KEYS:
                if value.strip().lower() not in ('yes', 'no'):
                    raise Failure('%s: %s is yes or no, not %r' % (where, key, value))
                values[key] = value.strip().lower() == 'yes'
            elif key == 'python':
                values[key] = value.split()
                if not values[key] or any(v not in MAJOR_VERSIONS for v in values[key]):
                    raise Failure('%s: python is a list of major versions (2, 3), not %r'
                                  % (where, value))
            else:
                values[key] = value.split()
        rules.append(Rule(path, section, values))
    return rules


def load(user_files=(), major=sys.version_info[0]):
    """The shipped rules, then those of each user file, that hold for
    Python `major`."""
    rules = read_file(SHIPPED)
    for path in user_files:
        rules.extend(read_file(path))
    return [r for r in rules if major in r.pythons]
