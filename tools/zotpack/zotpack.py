# zotpack: freezes a Python 2.7 program into one executable for the zot
# launcher, or into an executable and its side file NAME.pkg.
#
# It runs under the interpreter it freezes for, so that the modules are
# compiled by its compiler and marshalled in its format. The program's
# imports are found with the standard module finder; pure-Python modules
# are compiled into one module archive (the format is described in
# _zotimport.py, which reads it), extension modules and the shared
# libraries they need are stored to be extracted into the work directory,
# and the package (entries, table of contents, cookie; see the README's
# "Package format") is appended to a copy of the launcher.
#
# The same inputs give the same output bytes: entries are sorted, compiled
# modules carry a zero time stamp, nothing records the build's time or
# place. Only --encrypt's keys are fresh random bytes on every run.
import argparse
import ast
import errno
import imp
import marshal
import modulefinder
import os
import posixpath
import re
import struct
import subprocess
import sys
import sysconfig
import tempfile
import zlib

VERSION = '1.0'
HERE = os.path.dirname(os.path.abspath(__file__))
COOKIE_MAGIC = 'ZOT\x0c\x0b\x0a\x0b\x0e'
COOKIE = struct.Struct('>8sIIII')
TOC_HEAD = struct.Struct('>IIIIBB')
ARCHIVE_HEAD = struct.Struct('>8sIIIB3x')
ARCHIVE_MAGIC = 'ZOTMODS1'
MAX_PACKAGE = 2 ** 31 - 1
PYC_HEADER = imp.get_magic() + '\0\0\0\0'  # magic number, zero time stamp

# Storage forms of package entries and archive items.
PLAIN, ZLIB, AES_ZLIB = 0, 1, 2
FORM_NAMES = {PLAIN: 'plain', ZLIB: 'zlib', AES_ZLIB: 'aes'}

# Shared libraries every Linux system has: the C library and its parts,
# the dynamic loader and the kernel's virtual library. Bundling them would
# tie the program to the build machine's C library.
BASE_LIBRARY = re.compile(
    r'^(linux-vdso|linux-gate|ld-linux[-\w.]*|libc|libm|libdl|libpthread|librt|libutil|'
    r'libresolv|libanl|libnsl|libmvec|libBrokenLocale|libthread_db|libnss_\w+)\.so(\.|$)')

# Codecs whose modules need the East Asian codec extension modules (about
# 1.5 MB extracted on every start); --hidden-import adds one.
EAST_ASIAN_CODECS = re.compile(
    r'^(big5|big5hkscs|cp932|cp949|cp950|euc_\w+|gb\w*|hz|iso2022_\w+|johab|shift_jis\w*)$')

BOOT_MODULES = ('_zotimport', '_zotboot')


class Failure(Exception):
    """An error that ends the run with a message and status 1."""


def say(msg):
    sys.stderr.write('zotpack: %s\n' % msg)


def warn(msg):
    say('warning: ' + msg)


def human(n):
    for unit in ('B', 'KB', 'MB'):
        if n < 1024 or unit == 'MB':
            return ('%d %s' if unit == 'B' else '%.1f %s') % (n, unit)
        n /= 1024.0


# --- Re-execution under the right interpreter and flags --------------------

def reexec_if_needed(argv):
    """Runs the tool again when --python names another interpreter, when
    modules must be compiled optimised (--option O), or when string hashing
    is randomised (set constants would come out in varying order)."""
    python = None
    rest = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == '--python' and i + 1 < len(argv):
            python = argv[i + 1]
            i += 2
            continue
        if a.startswith('--python='):
            python = a[len('--python='):]
        else:
            rest.append(a)
        i += 1
    if a_list_mode(rest):
        return
    optimise = any(o.startswith('O') for o in option_values(rest))
    target = sys.executable
    if python is not None:
        try:
            version = subprocess.check_output(
                [python, '-c', 'import sys; sys.stdout.write("%d.%d" % sys.version_info[:2])'])
        except (OSError, subprocess.CalledProcessError), e:
            raise Failure('cannot run the interpreter %s: %s' % (
                python, getattr(e, 'strerror', None) or e))
        if version != '2.7':
            raise Failure('%s is Python %s; zotpack needs Python 2.7' % (python, version))
        target = python
    same = os.path.realpath(target) == os.path.realpath(sys.executable)
    # sys.flags.hash_randomization is 1 also for PYTHONHASHSEED=0, which
    # turns randomisation off.
    randomised = sys.flags.hash_randomization and os.environ.get('PYTHONHASHSEED') != '0'
    if same and bool(sys.flags.optimize) == optimise and not randomised:
        return
    if os.environ.get('ZOTPACK_REEXEC') and same:
        return  # never a second time
    env = dict(os.environ, PYTHONHASHSEED='0', ZOTPACK_REEXEC='1')
    cmd = [target] + (['-O'] if optimise else []) + [os.path.abspath(__file__)] + rest
    sys.stdout.flush()
    os.execve(target, cmd, env)


def a_list_mode(args):
    return any(a == '--list' or a.startswith('--list=') for a in args)


def option_values(args):
    out = []
    for i, a in enumerate(args):
        if a == '--option' and i + 1 < len(args):
            out.append(args[i + 1])
        elif a.startswith('--option='):
            out.append(a[len('--option='):])
    return out


# --- Command line ----------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(
        prog='zotpack', usage='zotpack [options] SCRIPT',
        description='Freezes the Python 2.7 program SCRIPT into dist/NAME, a copy of the zot '
                    'launcher with the program appended, that runs on machines without Python.',
        epilog='Environment: ZOTPACK_LAUNCHER, the launcher executable to copy; '
               'ZOTPACK_INIT_MODULE, the start-up module _zotinit.so; ZOTPACK_AES_MODULE, the '
               'cipher module AES.so for --encrypt. build/zotpack sets them.')
    p.add_argument('script', nargs='?', metavar='SCRIPT', help='the main script')
    p.add_argument('-o', '--output', metavar='PATH', help='the executable to write '
                   '(default: dist/NAME)')
    p.add_argument('--name', metavar='NAME', help="the program's name (default: the script's "
                   "base name without .py)")
    p.add_argument('--side-file', action='store_true',
                   help='write the package beside the executable, as NAME.pkg')
    p.add_argument('--hidden-import', action='append', default=[], metavar='MODULE',
                   help='also collect MODULE (and what it imports)')
    p.add_argument('--exclude', action='append', default=[], metavar='MODULE',
                   help='never collect MODULE')
    p.add_argument('--add-data', action='append', default=[], metavar='SRC:DEST',
                   help='extract the file or directory SRC into directory DEST of the work '
                        'directory')
    p.add_argument('--add-resource', action='append', default=[], metavar='SRC:DEST',
                   help='store SRC in the module archive under directory DEST, readable with '
                        'pkgutil.get_data, never extracted')
    p.add_argument('--add-binary', action='append', default=[], metavar='SRC:DEST',
                   help='extract the shared library SRC into directory DEST of the work '
                        'directory, with the libraries it needs')
    p.add_argument('--option', action='append', default=[], metavar='OPT',
                   help="an interpreter option: 'O', 'v', 'u', 'W ignore', ...")
    p.add_argument('--no-compress', action='store_true', help='store entries uncompressed')
    p.add_argument('--no-strip', action='store_true',
                   help='keep the debug information of shared libraries')
    p.add_argument('--encrypt', action='store_true',
                   help='encrypt modules, the module archive and scripts')
    p.add_argument('--python', metavar='PATH',
                   help='the Python 2.7 interpreter to freeze for (default: the one the build '
                        'found)')
    p.add_argument('--list', metavar='FILE', help="print the package table of an executable "
                   "or side file, and its cookie")
    p.add_argument('-q', '--quiet', action='store_true', help='print warnings and errors only')
    p.add_argument('--version', action='store_true', help='print the version and exit')
    args = p.parse_args(argv)
    if args.version or args.list:
        return args
    if not args.script:
        p.error('no script given')
    return args


# --- Package reading (--list) ----------------------------------------------

def read_table(path):
    """(package start, cookie fields, records) of a package file."""
    try:
        with open(path, 'rb') as f:
            f.seek(0, 2)
            size = f.tell()
            if size < COOKIE.size:
                raise Failure('not a zot package: %s' % path)
            f.seek(size - COOKIE.size)
            magic, plen, toc, toclen, pyvers = COOKIE.unpack(f.read(COOKIE.size))
            if magic != COOKIE_MAGIC or plen > size or toc + toclen > plen - COOKIE.size:
                raise Failure('not a zot package: %s' % path)
            start = size - plen
            f.seek(start + toc)
            table = f.read(toclen)
    except (IOError, OSError), e:
        raise Failure('cannot read %s: %s' % (path, e.strerror))
    records = []
    at = 0
    while at < len(table):
        if at + TOC_HEAD.size > len(table):
            raise Failure('malformed table of contents in %s' % path)
        slen, pos, ln, uln, cflag, typcd = TOC_HEAD.unpack_from(table, at)
        if slen < TOC_HEAD.size + 1 or at + slen > len(table):
            raise Failure('malformed table of contents in %s' % path)
        name = table[at + TOC_HEAD.size:at + slen].split('\0', 1)[0]
        records.append((typcd, cflag, ln, uln, start + pos, name))
        at += slen
    return start, (plen, toc, toclen, pyvers), records


def list_package(path):
    start, (plen, toc, toclen, pyvers), records = read_table(path)
    out = sys.stdout
    out.write('%s: package at offset %d, %d bytes\n' % (path, start, plen))
    out.write('cookie: length %d, table at %d, table length %d, pyvers %d\n'
              % (plen, toc, toclen, pyvers))
    out.write('%-4s %-5s %10s %10s %10s  %s\n'
              % ('type', 'form', 'stored', 'extracted', 'offset', 'name'))
    for typcd, cflag, ln, uln, pos, name in records:
        out.write('%-4s %-5s %10d %10d %10d  %s\n'
                  % (chr(typcd), FORM_NAMES.get(cflag, str(cflag)), ln, uln, pos, name))


# --- Storage -----------------------------------------------------------------

class Storer(object):
    """Encodes entry and item data in the chosen storage form."""

    def __init__(self, compress, aes_module):
        self.compress = compress
        self.aes = None
        if aes_module:
            try:
                self.aes = imp.load_dynamic('AES', aes_module)
            except ImportError, e:
                raise Failure('cannot load the cipher module %s: %s' % (aes_module, e))

    def store(self, data, secret=False):
        """(stored bytes, form). Secret data is encrypted under --encrypt."""
        if secret and self.aes:
            key = os.urandom(32)
            stream = zlib.compress(data, 9 if self.compress else 0)
            cipher = self.aes.new(key, self.aes.MODE_CFB, '\0' * 16)
            return key + cipher.encrypt(stream), AES_ZLIB
        if self.compress:
            return zlib.compress(data, 9), ZLIB
        return data, PLAIN


def module_archive(items, storer):
    """The bytes of a module archive holding `items`: (kind, name, data)."""
    body = []
    records = []
    pos = ARCHIVE_HEAD.size
    for kind, name, data in items:
        stored, form = storer.store(data, secret=True)
        records.append((kind, name, pos, len(stored), len(data), form))
        body.append(stored)
        pos += len(stored)
    index = marshal.dumps(tuple(records), 0)
    stored, form = storer.store(index, secret=True)
    head = ARCHIVE_HEAD.pack(ARCHIVE_MAGIC, pos, len(stored), len(index), form)
    return head + ''.join(body) + stored


def package_bytes(entries):
    """The package: entries' data, table of contents, cookie. `entries` are
    (type code, name, stored bytes, extracted size, storage form)."""
    data = []
    table = []
    pos = 0
    for typcd, name, stored, ulen, form in entries:
        rec = TOC_HEAD.pack(TOC_HEAD.size + len(name) + 1, pos, len(stored), ulen, form,
                            ord(typcd)) + name + '\0'
        table.append(rec)
        data.append(stored)
        pos += len(stored)
    toc = ''.join(table)
    plen = pos + len(toc) + COOKIE.size
    return ''.join(data) + toc + COOKIE.pack(COOKIE_MAGIC, plen, pos, len(toc), 27)


# --- Collection --------------------------------------------------------------

def compile_source(path, relname):
    try:
        with open(path, 'rU') as f:
            source = f.read()
    except IOError, e:
        raise Failure('cannot read %s: %s' % (path, e.strerror))
    try:
        return compile(source, relname, 'exec', 0, True)
    except SyntaxError, e:
        raise Failure('cannot compile %s, line %s: %s' % (path, e.lineno, e.msg))
    except (TypeError, ValueError), e:
        raise Failure('cannot compile %s: %s' % (path, e))


def code_of(path, relname):
    if path.endswith('.py'):
        return compile_source(path, relname)
    with open(path, 'rb') as f:  # a compiled module without its source
        head = f.read(8)
        if head[:4] != imp.get_magic():
            raise Failure('%s was compiled by another Python version' % path)
        return marshal.loads(f.read())


def shared_libraries(files):
    """{soname: path} of the non-base libraries that `files` need; warns for
    those the dynamic loader cannot find."""
    elf = [f for f in files if is_elf(f)]
    if not elf:
        return {}
    proc = subprocess.Popen(['ldd'] + elf, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.communicate()[0]
    found = {}
    current = elf[0]
    for line in out.splitlines():
        if not line.startswith('\t'):
            if line.endswith(':'):
                current = line[:-1]
            continue
        m = re.match(r'\t(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$', line)
        if not m:
            continue
        soname, where = m.group(1), m.group(2)
        if BASE_LIBRARY.match(posixpath.basename(soname)):
            continue
        if where == 'not found':
            warn('library %s, needed by %s, not found' % (soname, current))
        elif where:
            found.setdefault(posixpath.basename(soname), where)
    return found


def is_elf(path):
    try:
        with open(path, 'rb') as f:
            return f.read(4) == '\x7fELF'
    except IOError:
        return False


def binary_bytes(path, strip, scratch):
    """A shared library's bytes, without debug information unless `strip`
    is false."""
    if strip and is_elf(path):
        out = os.path.join(scratch, 'stripped')
        rc = subprocess.call(['strip', '--strip-debug', '-o', out, path])
        if rc == 0:
            with open(out, 'rb') as f:
                data = f.read()
            os.unlink(out)
            return data
        warn('cannot strip %s; stored as it is' % path)
    try:
        with open(path, 'rb') as f:
            return f.read()
    except IOError, e:
        raise Failure('cannot read %s: %s' % (path, e.strerror))


def split_pair(pair, option):
    src, sep, dest = pair.rpartition(':')
    if not sep or not src:
        raise Failure('%s needs SRC:DEST, got %r' % (option, pair))
    dest = posixpath.normpath(dest or '.')
    if dest.startswith('/') or dest == '..' or dest.startswith('../'):
        raise Failure('%s: DEST must be a directory inside the work directory: %s'
                      % (option, dest))
    if not os.path.exists(src):
        raise Failure('%s: no such file or directory: %s' % (option, src))
    return src, dest


def expand_files(pair, option):
    """(work-directory name, source path) of every file a SRC:DEST names."""
    src, dest = split_pair(pair, option)
    out = []
    if os.path.isdir(src):
        for root, dirs, files in os.walk(src):
            dirs.sort()
            for f in sorted(files):
                full = os.path.join(root, f)
                rel = os.path.relpath(full, src).replace(os.sep, '/')
                out.append((posixpath.normpath(posixpath.join(dest, rel)), full))
    else:
        out.append((posixpath.normpath(posixpath.join(dest, os.path.basename(src))), src))
    return out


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
    main script alone is. (The
    standard library's self-tests would otherwise pull in doctest, pdb,
    readline and unittest for a program that imports heapq.)"""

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
        self.missing = []


def find_modules(script, args, compress):
    scriptdir = os.path.dirname(script)
    path = [scriptdir] + [p for p in sys.path[1:] if os.path.abspath(p or '.') != HERE]
    excludes = list(args.exclude) + list(BOOT_MODULES)
    finder = Finder(path=path, excludes=excludes)
    try:
        finder.run_script(script)
        wanted = ['encodings'] + (['zlib'] if compress or args.encrypt else [])
        for name in wanted:
            if name not in args.exclude:
                finder.import_hook(name)
        enc = finder.modules.get('encodings')
        if enc is not None and enc.__path__:
            for f in sorted(os.listdir(enc.__path__[0])):
                base, ext = os.path.splitext(f)
                if ext == '.py' and base != '__init__' and not EAST_ASIAN_CODECS.match(base):
                    if 'encodings.' + base not in args.exclude:
                        finder.import_hook('encodings.' + base)
        for name in args.hidden_import:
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
    # os.path is set by os at run time; the finder does not see it.
    coll.missing = sorted(m for m in finder.any_missing_maybe()[0] if m != 'os.path')
    return coll


# --- The build -----------------------------------------------------------------

def interpreter_library():
    lib = os.path.join(sysconfig.get_config_var('LIBDIR') or '',
                       sysconfig.get_config_var('INSTSONAME') or 'libpython2.7.so.1.0')
    if not lib.endswith('.so.1.0') or not os.path.isfile(lib):
        raise Failure('the interpreter %s has no shared library libpython2.7.so.1.0 '
                      '(build it with --enable-shared)' % sys.executable)
    return lib


def build(args):
    script = args.script
    if not os.path.isfile(script):
        raise Failure('script not found: %s' % script)
    base = os.path.basename(script)
    stem = base[:-3] if base.endswith('.py') else base
    name = args.name or stem
    if not name or '/' in name:
        raise Failure('bad program name: %r' % name)
    output = args.output or os.path.join('dist', name)
    launcher = os.environ.get('ZOTPACK_LAUNCHER')
    if not launcher or not os.path.isfile(launcher):
        raise Failure('the launcher executable is not found (ZOTPACK_LAUNCHER=%s); '
                      'run build/zotpack' % (launcher or ''))
    init_module = os.environ.get('ZOTPACK_INIT_MODULE')
    if not init_module or not os.path.isfile(init_module):
        raise Failure('the start-up module _zotinit.so is not found (ZOTPACK_INIT_MODULE=%s); '
                      'run build/zotpack' % (init_module or ''))
    aes_module = None
    if args.encrypt:
        aes_module = os.environ.get('ZOTPACK_AES_MODULE')
        if not aes_module or not os.path.isfile(aes_module):
            raise Failure('--encrypt needs the cipher module AES.so (ZOTPACK_AES_MODULE=%s)'
                          % (aes_module or ''))
    for opt in args.option:
        if not opt:
            raise Failure('--option needs a value')
    compress = not args.no_compress
    storer = Storer(compress, aes_module)
    main_code = compile_source(script, base)
    libpython = interpreter_library()

    coll = find_modules(script, args, compress)

    # The module archive: modules, resources, the main script.
    items = []
    for mod in sorted(coll.modules):
        is_pkg, path = coll.modules[mod]
        rel = mod.replace('.', '/') + ('/__init__.py' if is_pkg else '.py')
        items.append(('p' if is_pkg else 'm', mod, marshal.dumps(code_of(path, rel))))
    compiled_size = sum(len(i[2]) for i in items)
    resources = []
    for pair in args.add_resource:
        resources.extend(expand_files(pair, '--add-resource'))
    for rel, src in sorted(resources):
        with open(src, 'rb') as f:
            items.append(('d', rel, f.read()))
    items.append(('s', stem, marshal.dumps(main_code)))
    archive = module_archive(items, storer)

    scratch = tempfile.mkdtemp(prefix='zotpack-')
    try:
        files = {}  # work-directory name -> (type code, bytes, kind for the summary)

        def put(rel, typcd, data, kind):
            if rel in files:
                raise Failure('two files for %s in the work directory' % rel)
            files[rel] = (typcd, data, kind)

        strip = not args.no_strip
        put(os.path.basename(libpython), 'b', binary_bytes(libpython, strip, scratch), 'library')
        for mod, path in sorted(coll.extensions.items()):
            put(mod.replace('.', '/') + '.so', 'b', binary_bytes(path, strip, scratch),
                'extension')
        binaries = []
        for pair in args.add_binary:
            binaries.extend(expand_files(pair, '--add-binary'))
        for rel, src in binaries:
            put(rel, 'b', binary_bytes(src, strip, scratch), 'binary')
        put('_zotinit.so', 'b', binary_bytes(init_module, strip, scratch), 'extension')
        if aes_module:
            put('AES.so', 'b', binary_bytes(aes_module, strip, scratch), 'extension')
        needers = [libpython] + sorted(coll.extensions.values()) + [s for _, s in binaries]
        needers += [init_module] + ([aes_module] if aes_module else [])
        for soname, path in sorted(shared_libraries(needers).items()):
            if soname not in files:
                put(soname, 'b', binary_bytes(path, strip, scratch), 'library')
        for pair in args.add_data:
            for rel, src in expand_files(pair, '--add-data'):
                put(rel, 'x', binary_bytes(src, False, scratch), 'data')
    finally:
        for f in os.listdir(scratch):
            os.unlink(os.path.join(scratch, f))
        os.rmdir(scratch)

    entries = []
    for rel in sorted(files):
        typcd, data, kind = files[rel]
        stored, form = storer.store(data)
        entries.append((typcd, rel, stored, len(data), form))
    for opt in args.option:
        entries.append(('o', opt, '', 0, PLAIN))
    for mod in BOOT_MODULES:
        code = compile_source(os.path.join(HERE, mod + '.py'), mod + '.py')
        data = PYC_HEADER + marshal.dumps(code)
        stored, form = storer.store(data, secret=True)
        entries.append(('m', mod, stored, len(data), form))
    entries.append(('z', 'modules', archive, len(archive), PLAIN))
    stub = '__import__(%r).run(%r)\n\0' % ('_zotboot', stem)
    stored, form = storer.store(stub, secret=True)
    entries.append(('s', stem, stored, len(stub), form))

    package = package_bytes(entries)
    with open(launcher, 'rb') as f:
        exe = f.read()
    if len(package) > MAX_PACKAGE or (not args.side_file and len(exe) + len(package) > MAX_PACKAGE):
        raise Failure('the package would exceed %d bytes' % MAX_PACKAGE)
    if args.side_file:
        write_outputs([(output, exe, 0o777), (output + '.pkg', package, 0o666)])
        size = len(exe) + len(package)
    else:
        write_outputs([(output, exe + package, 0o777)])
        size = len(exe) + len(package)

    if not args.quiet:
        summary(coll, compiled_size, archive, files, output, args.side_file, size)


def summary(coll, compiled_size, archive, files, output, side_file, size):
    def count(kind):
        sel = [v[1] for v in files.values() if v[2] == kind]
        return len(sel), sum(len(d) for d in sel)

    out = sys.stdout
    out.write('zotpack: %d modules (%s compiled) in a module archive of %s\n'
              % (len(coll.modules), human(compiled_size), human(len(archive))))
    for kind, label in (('extension', 'extension modules'), ('library', 'shared libraries'),
                        ('binary', 'added binaries'), ('data', 'data files')):
        n, total = count(kind)
        if n:
            out.write('zotpack: %d %s (%s)\n' % (n, label, human(total)))
    if coll.missing:
        out.write('zotpack: not found: %s\n' % ', '.join(coll.missing))
    out.write('zotpack: wrote %s%s (%s)\n'
              % (output, ' and %s.pkg' % output if side_file else '', human(size)))


def write_outputs(outputs):
    """Writes every (path, bytes, mode) under a temporary name, then renames them
    all; nothing is left behind when one fails."""
    temps = []
    try:
        for path, data, mode in outputs:
            d = os.path.dirname(path) or '.'
            if os.path.exists(d) and not os.path.isdir(d):
                raise Failure('cannot write %s: %s' % (path, os.strerror(errno.ENOTDIR)))
            try:
                if not os.path.isdir(d):
                    os.makedirs(d)
                fd, tmp = tempfile.mkstemp(prefix='.%s.' % os.path.basename(path), dir=d)
            except (IOError, OSError), e:
                raise Failure('cannot write %s: %s' % (path, e.strerror))
            temps.append(tmp)
            try:
                with os.fdopen(fd, 'wb') as f:
                    f.write(data)
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(tmp, mode & ~umask)
            except (IOError, OSError), e:
                raise Failure('cannot write %s: %s' % (path, e.strerror))
        for (path, _, _), tmp in zip(outputs, temps):
            try:
                os.rename(tmp, path)
            except OSError, e:
                raise Failure('cannot write %s: %s' % (path, e.strerror))
    finally:
        for tmp in temps:
            if os.path.exists(tmp):
                os.unlink(tmp)


def main(argv):
    try:
        reexec_if_needed(argv)
        args = parse_args(argv)
        if args.version:
            sys.stdout.write('zotpack %s (Python %s)\n' % (VERSION, sys.version.split()[0]))
            return 0
        if args.list:
            list_package(args.list)
            return 0
        if sys.version_info[:2] != (2, 7):
            raise Failure('zotpack needs Python 2.7, not %s' % sys.version.split()[0])
        build(args)
        return 0
    except Failure, e:
        say('error: %s' % e)
        return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
