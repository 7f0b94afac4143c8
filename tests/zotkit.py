# The kit of the build tool's tests (tests/zotpack_*_test.py), in syntax
# that Python 2.7 and 3.x both read: every test file takes from here how it
# runs commands and frozen programs, writes files, freezes, reads a package
# file, finds the installed interpreters and sets up its temporary
# directory; and the module archives and their fixtures that the importer's
# tests under 2.7 and 3.x share.
#
# ctest gives every group the same environment (tools/zotpack/CMakeLists.txt):
# ZOTPACK (build/zotpack), ZOT_TOOL_DIR (the tool's sources),
# ZOT_PYTHON_EXE and ZOT_PYTHON_PREFIX (the build's python2.7),
# ZOT_PYTHON3_EXES (every installed 3.x, colon-separated), ZOT_PYTHON3_EXE
# (the 3.x the 3.x groups run under, 3.12), ZOT_FAILSHIM (the tests'
# preloaded shim) and ZOT_WARM_CACHE (the build cache that the setup test
# zotpack.WarmCache fills once; see zotpack_warm_cache.py).
#
# Frozen programs run with the interpreter's installation hidden: in a
# private mount namespace an empty directory is mounted over its prefix,
# so that a program that opened a file of the installation would fail.
# When that cannot be done the test fails, saying why.
#
# Tests touch nothing outside their own temporary directory: each class
# has one (Fixture), which also holds the build cache of its builds and of
# the tool's code run in this process (XDG_CACHE_HOME).
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import zlib

PY3 = sys.version_info[0] >= 3
VERSION = sys.version_info[:2]

ZOTPACK = os.environ['ZOTPACK']
BUILD_DIR = os.path.dirname(ZOTPACK)
TOOL_DIR = os.environ['ZOT_TOOL_DIR']
RUNTIME_DIR = os.path.join(TOOL_DIR, 'zotpack', 'runtime')
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = os.environ['ZOT_PYTHON_EXE']
PREFIX = os.environ['ZOT_PYTHON_PREFIX']
PYTHON3 = os.environ.get('ZOT_PYTHON3_EXE') or None
PYTHON3_EXES = [p for p in os.environ.get('ZOT_PYTHON3_EXES', '').split(':') if p]
FAILSHIM = os.environ.get('ZOT_FAILSHIM')
WARM_CACHE = os.environ.get('ZOT_WARM_CACHE')
# This build's C modules for the interpreter running the tests: the start-up
# module, which every package ships, and the cipher module.
MODULE_DIR = os.path.join(BUILD_DIR, 'py3') if PY3 else BUILD_DIR
INIT_MODULE = os.path.join(MODULE_DIR, '_zotinit.so')
AES_MODULE = os.path.join(MODULE_DIR, 'AES.so')

sys.path.insert(0, TOOL_DIR)
from zotpack import contract  # noqa: E402

# What a package records for each version the tool supports: (cookie
# value, length of a compiled module's header, interpreter library), as
# the tool's list of shared facts has them (which zotpack_contract_test.py
# holds equal to the launcher's, and to the interpreter's own).
VERSIONS = dict((v, (contract.pyvers(v), contract.header_size(v), contract.library_name(v)))
                for v in contract.SUPPORTED)
# The versions the tests must find installed.
REQUIRED = ((3, 6), (3, 7), (3, 12), (3, 13))


def text(data):
    """`data` as text: output of a command is bytes on 3.x."""
    return data.decode('utf-8', 'replace') if not isinstance(data, str) else data


def environment(env=None):
    """This process's environment with `env` set over it (a value None
    removes the variable)."""
    e = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            e.pop(name, None)
        else:
            e[name] = value
    return e


def scrubbed(env=None):
    """Variables for environment() that compare a program with its frozen
    self: the caller's PYTHON variables and LD_LIBRARY_PATH removed, then
    `env` set."""
    e = dict((k, None) for k in os.environ if k.startswith('PYTHON') or k == 'LD_LIBRARY_PATH')
    e.update(env or {})
    return e


def run(argv, cwd=None, env=None, stdin=None, merged=False):
    """(status, stdout, stderr) of a command, as text, or (status, output
    and errors) when `merged`. `env` is set over this environment (see
    environment()); standard input is `stdin` (text) or empty."""
    with open(os.devnull) as null:
        p = subprocess.Popen(argv, cwd=cwd, env=environment(env),
                             stdin=null if stdin is None else subprocess.PIPE,
                             stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT if merged else subprocess.PIPE)
        out, err = p.communicate(None if stdin is None else stdin.encode('utf-8'))
    if merged:
        return p.returncode, text(out)
    return p.returncode, text(out), text(err)


def write(path, content, mode=0o644):
    """Writes the text `content` (dedented, without its leading newlines)
    into `path`, making its directory."""
    write_bytes(path, textwrap.dedent(content).lstrip('\n'), mode)


def write_bytes(path, data, mode=0o644):
    """Writes `data` (bytes, or text as UTF-8) into `path` as it is, making
    its directory."""
    d = os.path.dirname(path)
    if d and not os.path.isdir(d):
        os.makedirs(d)
    with open(path, 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode('utf-8'))
    os.chmod(path, mode)


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def fixed_hash_seed():
    """Runs this test file again with PYTHONHASHSEED=0 when string hashing
    is randomised: what freezes in this process (zotpack.freeze, cli.main)
    writes set constants in hash order, so the same inputs give the same
    bytes only so."""
    if sys.flags.hash_randomization and os.environ.get('PYTHONHASHSEED') != '0':
        os.execve(sys.executable, [sys.executable] + sys.argv,
                  dict(os.environ, PYTHONHASHSEED='0'))


def interpreters():
    """{(major, minor): executable} of 2.7 and every installed 3.x."""
    found = {}
    for exe in [PYTHON] + PYTHON3_EXES:
        status, out, err = run([exe, '-c', 'import sys; print("%d %d" % sys.version_info[:2])'])
        if status != 0:
            raise AssertionError('cannot run %s: %s' % (exe, err))
        found[tuple(int(n) for n in out.split())] = exe
    return found


def prefix_of(exe):
    """The installation prefix of the interpreter `exe`."""
    return os.path.dirname(os.path.dirname(os.path.realpath(exe)))


# Mounts the empty directory $0 over the installation prefix $1 in a
# private mount namespace, checks that its programs are gone, and runs the
# rest of the arguments.
HIDE = ('mount --bind "$0" "$1" || { echo "zot-test: cannot hide $1" >&2; exit 125; }; '
        'if [ -e "$1/bin" ]; then echo "zot-test: $1 still visible" >&2; exit 125; fi; '
        'shift; exec "$@"')


def hidden(empty, prefix=PREFIX):
    """The command prefix that runs a command with the installation at
    `prefix` hidden under the empty directory `empty`."""
    return ['unshare', '-m', 'sh', '-c', HIDE, empty, prefix]


# Mounts the empty directory $1 over each directory, and the empty file $2
# over each file, named after them up to "--", checks that each is then
# empty, and runs what follows "--". For an installation spread over the
# system's directories (a distribution's interpreter: its library, its
# packages, its data, its executable and shared library).
HIDE_PATHS = ('d="$1"; f="$2"; shift 2; '
              'while [ "$1" != -- ]; do '
              'if [ -d "$1" ]; then t="$d"; else t="$f"; fi; '
              'mount --bind "$t" "$1" || { echo "zot-test: cannot hide $1" >&2; exit 125; }; '
              'if [ -d "$1" ] && [ -n "$(ls -A "$1")" ] || [ -f "$1" ] && [ -s "$1" ]; then '
              'echo "zot-test: $1 still visible" >&2; exit 125; fi; '
              'shift; done; shift; exec "$@"')


def hidden_paths(empty_dir, empty_file, paths):
    """The command prefix that runs a command with each of `paths` (the
    existing ones: directories and files) hidden under the empty directory
    `empty_dir` or the empty file `empty_file`."""
    present = [p for p in paths if os.path.exists(p)]
    return ['unshare', '-m', 'sh', '-c', HIDE_PATHS, 'zot-hide', empty_dir, empty_file] + \
        present + ['--']


def run_hidden(test, argv, empty, prefix=PREFIX, cwd=None, env=None, merged=False):
    """run() of `argv` with the installation at `prefix` hidden, as on a
    machine without it; `test` fails when it cannot be hidden."""
    result = run(hidden(empty, prefix) + list(argv), cwd, env, merged=merged)
    said = result[1] if merged else result[2]
    if result[0] == 125 and 'zot-test:' in said or said.startswith('unshare:'):
        test.fail('cannot run with the interpreter installation hidden: %s' % said.strip())
    return result


class OtherUser(object):
    """`with OtherUser() as (uid, gid):` a second local account for the
    length of the block: made with useradd, removed with userdel."""

    def __enter__(self):
        self.name = 'zotpy%d' % os.getpid()
        for _ in range(100):  # another test may hold the account files' lock
            if subprocess.call(['useradd', '-M', '-N', '-r', '-s', '/usr/sbin/nologin',
                                self.name], stderr=open(os.devnull, 'w')) == 0:
                break
            time.sleep(0.1)
        import pwd
        pw = pwd.getpwnam(self.name)
        return pw.pw_uid, pw.pw_gid

    def __exit__(self, *exc):
        for _ in range(100):
            if subprocess.call(['userdel', self.name], stderr=open(os.devnull, 'w')) == 0:
                break
            time.sleep(0.1)


def run_bounded(test, argv, timeout, cwd=None, env=None):
    """(status, output and errors) of a command that may start processes
    without end (a program that re-runs itself): it runs in a process
    group of its own, which is killed whole when it has not ended within
    `timeout` seconds, and `test` fails. Python 3 only."""
    import signal
    p = subprocess.Popen(list(argv), cwd=cwd, env=environment(env), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         start_new_session=True)
    try:
        out = p.communicate(timeout=timeout)[0]
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out = p.communicate()[0]
        test.fail('%s did not end within %d seconds (its processes killed); it said:\n%s'
                  % (' '.join(argv), timeout, text(out)))
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)  # what it left behind
        except OSError:
            pass
    return p.returncode, text(out)


# Debian's python3.11 and the directories its installation spans: the
# standard library, the packages of python3-* (dist-packages), the local
# ones, and the data some of them keep outside (matplotlib's mpl-data,
# Babel's locale data, Tcl/Tk's scripts, Qt's plugins, ...); its
# executable and library are files. pyenv's installations are hidden with
# them: a frozen program may use none.
DEBIAN_PYTHON = '/usr/bin/python3.11'
DEBIAN_DIRS = ('/usr/lib/python3.11', '/usr/lib/python3', '/usr/local/lib/python3.11',
               '/usr/local/lib/python3/dist-packages', '/usr/share/python3',
               '/usr/share/matplotlib', '/usr/share/python-wheels',
               '/usr/share/python-babel-localedata', '/usr/share/python-tables',
               '/usr/share/javascript', '/usr/share/sphinx', '/usr/share/tcltk',
               '/usr/lib/x86_64-linux-gnu/qt5',
               os.path.join(os.environ.get('PYENV_ROOT') or os.path.expanduser('~/.pyenv'),
                            'versions'))
DEBIAN_FILES = (DEBIAN_PYTHON, '/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0')


def debian_hidden(empty_dir, empty_file, more=()):
    """The command prefix that runs a command with Debian's python3.11
    installation (DEBIAN_DIRS and DEBIAN_FILES), and the paths `more`,
    hidden under the empty directory and the empty file given."""
    return hidden_paths(empty_dir, empty_file, DEBIAN_DIRS + DEBIAN_FILES + tuple(more))


def run_debian_hidden(test, argv, empty_dir, empty_file, cwd=None, env=None, merged=False):
    """run() of `argv` with Debian's python3.11 hidden (debian_hidden);
    `test` fails when it cannot be hidden."""
    result = run(debian_hidden(empty_dir, empty_file) + list(argv), cwd, env, merged=merged)
    said = result[1] if merged else result[2]
    if result[0] == 125 and 'zot-test:' in said or said.startswith('unshare:'):
        test.fail('cannot run with Debian\'s python3.11 hidden: %s' % said.strip())
    return result


def zotpack(args, cwd, env=None, python=None):
    """(status, stdout, stderr) of build/zotpack run with `args` in `cwd`
    (freezing for `python` when given). Every build of the tests goes
    through here. A virtual environment the tests run in is not the
    builds' (it would choose their interpreter) unless `env` sets it."""
    env = dict({'VIRTUAL_ENV': None}, **(env or {}))
    return run([ZOTPACK] + (['--python', python] if python else []) + list(args), cwd, env)


# The environment build/zotpack gives the tool: this build's launcher and
# C modules, which cli.main takes from there.
TOOL_ENVIRONMENT = {
    'ZOTPACK_LAUNCHER': os.path.join(BUILD_DIR, 'zotrun'),
    'ZOTPACK_INIT_MODULE': os.path.join(BUILD_DIR, '_zotinit.so'),
    'ZOTPACK_AES_MODULE': os.path.join(BUILD_DIR, 'AES.so'),
    'ZOTPACK_INIT_MODULE3': os.path.join(BUILD_DIR, 'py3', '_zotinit.so'),
    'ZOTPACK_AES_MODULE3': os.path.join(BUILD_DIR, 'py3', 'AES.so'),
}


class Captured(object):
    """`with Captured() as c:` puts text streams in place of sys.stdout
    and sys.stderr; c.out and c.err hold what was written."""

    def __enter__(self):
        if PY3:
            from io import StringIO
        else:
            from StringIO import StringIO
        self.saved = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = StringIO(), StringIO()
        return self

    def __exit__(self, *exc):
        self.out, self.err = sys.stdout.getvalue(), sys.stderr.getvalue()
        sys.stdout, sys.stderr = self.saved
        return False


def main_in_process(args, cwd):
    """(status, stdout, stderr) of the command line `args` run by
    zotpack.cli.main in this process, in `cwd`, with the environment
    build/zotpack gives it: what the zotpack command gives, for a command
    that needs no other interpreter (cli.main re-executes nothing here). A
    usage error's SystemExit gives its code."""
    from zotpack import cli
    saved_cwd = os.getcwd()
    saved_env = dict((k, os.environ.get(k)) for k in TOOL_ENVIRONMENT)
    os.environ.update(TOOL_ENVIRONMENT)
    os.chdir(cwd)
    try:
        with Captured() as said:
            try:
                status = cli.main(list(args))
            except SystemExit as e:
                status = e.code
    finally:
        os.chdir(saved_cwd)
        for k, value in saved_env.items():
            if value is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = value
    return status, said.out, said.err


def archive_names(archive):
    """The (kind, name) of a module archive's items, read with this
    interpreter's marshal (the archive's own)."""
    import marshal
    index_pos, stored, length, form = struct.unpack('>IIII', archive[8:24])
    index = archive[index_pos + 4:index_pos + 4 + stored]
    if form == 1:
        index = zlib.decompress(index)
    groups, records = marshal.loads(index)
    return sorted((r[0], r[1]) for r in records)


class Entry(tuple):
    """A package's table record: (type code, storage form, stored length,
    extracted length, offset in the file, name)."""

    __slots__ = ()
    type = property(lambda self: self[0])
    form = property(lambda self: self[1])
    stored = property(lambda self: self[2])
    length = property(lambda self: self[3])
    offset = property(lambda self: self[4])
    name = property(lambda self: self[5])


class Package(object):
    """A package file read independently of zotpack: the cookie's fields
    (magic, the package's length, the table's offset and length, pyvers),
    where the package starts in the file, and the table's records in
    order."""

    def __init__(self, path):
        self.path = path
        self.data = read_bytes(path)
        self.magic, self.length, self.toc, self.toclen, self.pyvers = struct.unpack(
            '>8sIIII', self.data[-24:])
        self.start = len(self.data) - self.length
        self.entries = []
        at = self.start + self.toc
        while at < self.start + self.toc + self.toclen:
            slen, pos, ln, uln, form, typcd = struct.unpack('>IIIIBB', self.data[at:at + 18])
            name = self.data[at + 18:at + slen].split(b'\0')[0]
            self.entries.append(Entry((chr(typcd), form, ln, uln, self.start + pos,
                                       name.decode('utf-8') if PY3 else name)))
            at += slen

    def named(self, name):
        return [e for e in self.entries if e.name == name][0]

    def names(self, types):
        """The names of the entries of the type codes `types`, in order."""
        return [e.name for e in self.entries if e.type in types]

    def content(self, name):
        """The bytes of the entry `name` as extracted (zlib inflated)."""
        e = self.named(name)
        raw = self.data[e.offset:e.offset + e.stored]
        return zlib.decompress(raw) if e.form == 1 else raw


class Fixture(unittest.TestCase):
    """A temporary directory per test class (`tmp`), the class's build
    cache below it, an empty directory for hiding installations and
    `elsewhere`, where frozen and plain programs run unless told. `prepare`
    is the class's setup. The build cache starts as a copy of the warm
    cache (when there is one), taken at the class's first build or
    warm(); the shared one is never written."""

    # The interpreter the class freezes for and compares with (None: the
    # tool's own, python2.7).
    python = None
    # A directory below `tmp` that is the current directory while the
    # class's tests run (None: the current directory stays).
    directory = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='zotpack-%s-' % cls.__name__)
        cls.saved_cache_home = os.environ.get('XDG_CACHE_HOME')
        cls.cache_home = os.path.join(cls.tmp, 'cache')
        os.mkdir(cls.cache_home)
        os.environ['XDG_CACHE_HOME'] = cls.cache_home
        cls.warmed = False
        cls.empty = os.path.join(cls.tmp, 'empty')
        cls.elsewhere = os.path.join(cls.tmp, 'elsewhere')
        os.mkdir(cls.empty)
        os.mkdir(cls.elsewhere)
        cls.saved_cwd = os.getcwd()
        try:
            if cls.directory:
                os.mkdir(os.path.join(cls.tmp, cls.directory))
                os.chdir(os.path.join(cls.tmp, cls.directory))
            cls.prepare()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        os.chdir(cls.saved_cwd)
        if cls.saved_cache_home is None:
            os.environ.pop('XDG_CACHE_HOME', None)
        else:
            os.environ['XDG_CACHE_HOME'] = cls.saved_cache_home
        shutil.rmtree(cls.tmp)

    @classmethod
    def warm(cls):
        """Starts the class's build cache from a copy of the warm cache."""
        if cls.warmed:
            return
        cls.warmed = True
        shared = os.path.join(WARM_CACHE or '', 'zotpack')
        mine = os.path.join(cls.cache_home, 'zotpack')
        if WARM_CACHE and os.path.isdir(shared) and not os.path.exists(mine):
            subprocess.check_call(['cp', '-a', shared, mine])

    @classmethod
    def zotpack(cls, *args, **kw):
        """(status, stdout, stderr) of build/zotpack `args`, run in `cwd`
        (default: the class's directory) with `env` set."""
        cls.warm()
        return zotpack(args, kw.get('cwd', cls.tmp), kw.get('env'), kw.get('python', cls.python))

    @classmethod
    def main(cls, *args, **kw):
        """main_in_process() of `args` in `cwd` (default: the class's
        directory), from the class's build cache."""
        cls.warm()
        return main_in_process(args, kw.get('cwd', cls.tmp))

    @classmethod
    def freeze(cls, *args, **kw):
        """Builds with `args`, which must succeed without a word on stderr
        (and none on stdout under -q)."""
        status, out, err = cls.zotpack(*args, **kw)
        if status != 0 or err or '-q' in args and out:
            raise AssertionError('zotpack %s failed (%d):\n%s%s' % (' '.join(args), status,
                                                                    out, err))

    def hidden_prefix(self):
        """The installation that run_frozen hides: the class's interpreter's."""
        return prefix_of(self.python) if self.python else PREFIX

    def run_frozen(self, exe, args=(), cwd=None, env=None, merged=False):
        """A frozen program run with the installation of the class's
        interpreter hidden, in `elsewhere` unless `cwd` says."""
        return run_hidden(self, [exe] + list(args), self.empty, self.hidden_prefix(),
                          cwd or self.elsewhere, env, merged)

    def run_plain(self, script, args=(), cwd=None, env=None, merged=False):
        """The same program under the plain interpreter."""
        return run([self.python or PYTHON, script] + list(args), cwd or self.elsewhere, env,
                   merged=merged)


# The importer's tests under 2.7 and 3.x: module archives written with the
# tool's own writer, their modules compiled by the interpreter running the
# tests, into a file at an offset as inside a package.
from zotpack.archive import DATA, MODULE, NAMESPACE, PACKAGE, SCRIPT  # noqa: E402
from zotpack.storage import Storer  # noqa: E402

# The modules; names start with zrt_ so that they meet nothing of the
# interpreter's.
SOURCES = (
    (MODULE, 'zrt_alpha', 'zrt_alpha.py', 'VALUE = "alpha"\nFILE = __file__\n'),
    (PACKAGE, 'zrt_pkg', 'zrt_pkg/__init__.py', 'NAME = "pkg"\nPATH = list(__path__)\n'),
    (MODULE, 'zrt_pkg.sub', 'zrt_pkg/sub.py', 'from . import leaf\nLEAF = leaf.LEAF\n'),
    (MODULE, 'zrt_pkg.leaf', 'zrt_pkg/leaf.py', 'LEAF = 42\n'),
    (PACKAGE, 'zrt_pkg.inner', 'zrt_pkg/inner/__init__.py', 'INNER = True\n'),
    (MODULE, 'zrt_pkg.inner.deep', 'zrt_pkg/inner/deep.py',
     'from .. import leaf\nfrom ..leaf import LEAF\nDEEP = LEAF + 1\n'),
    (MODULE, 'zrt_fails', 'zrt_fails.py', 'import zrt_alpha\nraise ValueError("at import")\n'),
)
# Namespace packages (directories without __init__.py) and their modules:
# Python 3 only.
NAMESPACES = ('zrt_ns',) if PY3 else ()
if PY3:
    SOURCES += ((MODULE, 'zrt_ns.member', 'zrt_ns/member.py', 'MEMBER = 7\n'),)
RESOURCES = {'zrt_pkg/res.txt': b'resource\n', 'zrt_pkg/data/nested.bin': b'\x00\x01bin',
             'top.txt': b'top\n'}
# Bytes around the archive, as the launcher and other entries are in a
# package.
BEFORE, AFTER = b'L' * 1000, b'T' * 100


def compiled(source, filename):
    """The marshalled code of `source`, compiled by this interpreter."""
    import marshal
    return marshal.dumps(compile(source, filename, 'exec'))


def archive_items():
    """(kind, name, bytes) of the archive's items: SOURCES, RESOURCES,
    NAMESPACES and a script."""
    items = [(kind, name, compiled(src, rel)) for kind, name, rel, src in SOURCES]
    items += [(DATA, rel, data) for rel, data in sorted(RESOURCES.items())]
    items += [(NAMESPACE, name, b'') for name in NAMESPACES]
    items.append((SCRIPT, 'main', compiled('X = 1\n', 'main.py')))
    return items


def storers():
    """(storage form name, Storer): plain, zlib and, when this build has
    the cipher module for this interpreter, encrypted."""
    found = [('plain', Storer(False)), ('zlib', Storer(True))]
    if os.path.isfile(AES_MODULE):
        found.append(('aes', Storer(True, AES_MODULE)))
    return found


def v2_archive(items, storer):
    """A module archive of the older format, as the tool wrote it: each
    item stored alone, what start-up reads stored as it is unless
    encrypted."""
    import marshal
    from zotpack.archive import checked, crc32, read_at_startup
    from zotpack.runtime import _zotimport
    from zotpack.storage import PLAIN
    body, records = [], []
    pos = _zotimport.header_length(_zotimport.MAGIC2)
    for kind, name, data in items:
        if storer.aes is None and read_at_startup(kind, name):
            stored, form = data, PLAIN
        else:
            stored, form = storer.store(data, secret=True)
        records.append((kind, name, pos, len(stored), len(data), form))
        body.append(checked(stored))
        pos += len(body[-1])
    index = marshal.dumps(tuple(records), 0)
    stored, form = (index, PLAIN) if storer.aes is None else storer.store(index, secret=True)
    head = _zotimport.header((pos, len(stored), len(index), form), crc32, _zotimport.MAGIC2)
    return head + b''.join(body) + checked(stored)


def load_start_up_module():
    """This build's _zotinit, imported into this process as a frozen
    program's importer loads it from its work directory (it checks archive
    items with _zotinit.crc32)."""
    from zotpack.runtime import _zotimport
    return sys.modules.get('_zotinit') or _zotimport.load_dynamic('_zotinit', INIT_MODULE)


def load_cipher_module():
    """This build's AES in this process, imported by name as the importer
    does in a program; None when not built."""
    from zotpack.runtime import _zotimport
    if not os.path.isfile(AES_MODULE):
        return None
    return sys.modules.get('AES') or _zotimport.load_dynamic('AES', AES_MODULE)


def package_file(path, archive, after=AFTER):
    """Writes a package file holding `archive` between BEFORE and `after`
    (rewritten in place: truncating a file to nothing costs much more on
    some file systems, and the damage tests do it thousands of times); its
    sys.path item."""
    with open(path, 'r+b' if os.path.exists(path) else 'wb') as f:
        f.write(BEFORE + archive + after)
        f.truncate()
    return '%s?%d' % (path, len(BEFORE))


class ArchiveFixture(unittest.TestCase):
    """The importer of this process (`importer`, the module), set up as in
    a frozen program, and package files written in a temporary directory
    of each test (`tmp`, which holds the work directory `work` and the
    build cache of the tool's code run here)."""

    @classmethod
    def setUpClass(cls):
        from zotpack.runtime import _zotimport
        cls.importer = _zotimport
        load_start_up_module()
        cls.saved_hooks = list(sys.path_hooks)
        sys.path_hooks.insert(0, _zotimport.ZotImporter)
        load_cipher_module()

    @classmethod
    def tearDownClass(cls):
        sys.path_hooks[:] = cls.saved_hooks
        sys.modules.pop('AES', None)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='zotpack-runtime-')
        self.saved_cache_home = os.environ.get('XDG_CACHE_HOME')
        os.environ['XDG_CACHE_HOME'] = os.path.join(self.tmp, 'cache')
        self.cwd = os.getcwd()
        self.work = os.path.join(self.tmp, 'work')
        os.mkdir(self.work)
        self.saved_path = list(sys.path)
        self.saved_workdir = self.importer.workdir
        self.importer.workdir = self.work
        self.importer._archives.clear()

    def tearDown(self):
        os.chdir(self.cwd)
        self.forget()
        self.importer.workdir = self.saved_workdir
        os.environ.pop('XDG_CACHE_HOME')
        if self.saved_cache_home is not None:
            os.environ['XDG_CACHE_HOME'] = self.saved_cache_home
        shutil.rmtree(self.tmp)

    def forget(self):
        """Drops what imports from the archives left in this process."""
        sys.path[:] = self.saved_path
        for name in list(sys.modules):
            if name.startswith('zrt_'):
                del sys.modules[name]
        for item in list(sys.path_importer_cache):
            if item.startswith(self.tmp):
                del sys.path_importer_cache[item]
        for archive in self.importer._archives.values():
            # Only a descriptor the test left to the importer.
            if archive.file._same_file(archive.file.fd):
                os.close(archive.file.fd)
        self.importer._archives.clear()

    @staticmethod
    def cold(importer):
        """Drops the groups the importer's archive keeps decoded: its next
        read goes to the file."""
        importer.archive.decoded.clear()
        del importer.archive.order[:]

    def package(self, storer, name='app', archive=None):
        """Writes a package file holding an archive (by default of
        archive_items() stored by `storer`); its sys.path item."""
        from zotpack.archive import module_archive
        archive = archive or module_archive(archive_items(), storer)
        return package_file(os.path.join(self.tmp, name), archive)


def main():
    """Runs the groups named on the command line: `FILE GROUP...`."""
    unittest.main(module='__main__', argv=[sys.argv[0]] + sys.argv[1:])


# Modules that do not compile: (name, source).
BROKEN = (('zrt_bad_future', 'from __future__ import rested_snopes\n'),
          ('zrt_bad_assign', 'x = 1\n[x for x in x] = x\n'),
          ('zrt_bad_indent', 'if 1:\n  a = 1\n b = 2\n'),
          ('zrt_bad_tab', 'if 1:\n\tif 1:\n        a = 1\n\tb = 2\n'))

# The environments the features program starts in, frozen and plain:
# (PYTHONPATH, LD_LIBRARY_PATH), None where unset; PYTHONWARNINGS;
# PYTHONUNBUFFERED.
START_PATHS = ((None, None), ('/somewhere:relative/dir', '/x/lib:/y'), ('', None), (None, '/only'))
WARNINGS = (None, '', 'error', 'error::DeprecationWarning', ',error::UserWarning,,',
            'ignore,error::RuntimeWarning')
UNBUFFERED = ('1', 'yes', '', None)

# How deep a recursive function gets, under the limit the program starts
# with and under one it sets, and the limits it sees: the same frozen
# (2.7 and every 3.x) as under the interpreter.
RECURSION = '''
from __future__ import print_function

import sys


def depth(n):
    try:
        return depth(n + 1)
    except RuntimeError:
        return n


print(depth(1), sys.getrecursionlimit())
sys.setrecursionlimit(60)
print(depth(1), sys.getrecursionlimit())
'''


class StartPathCases(object):
    """A test of the classes that run the features program frozen and
    plain (their both(args, **env) gives the two results): the program
    and its children see PYTHONPATH and LD_LIBRARY_PATH as they were when
    it started, whatever the launcher set for the interpreter."""

    def test_environment_seen_by_the_program_and_its_children(self):
        for pythonpath, libpath in START_PATHS:
            plain, frozen = self.both(['env'], PYTHONPATH=pythonpath, LD_LIBRARY_PATH=libpath)
            self.assertEqual(plain[0], 0, plain)
            self.assertEqual(frozen, plain, (pythonpath, libpath))


# A program of many cases, run frozen (2.7) or through the bootstrap (3.x)
# and compared with the same program under the interpreter: `features.py
# CASE [ARG]`. Python 2.7 and 3.x run it alike but where a case says.
FEATURES = r"""
from __future__ import print_function

import os
import sys


def before():
    # 'before' and a space to come: print's soft space on 2.x, which the
    # printing of an uncaught exception ends with a newline.
    if sys.version_info[0] == 2:
        sys.stdout.write('before')
        sys.stdout.softspace = 1
    else:
        print('before', end=' ')


def fail():
    class Boom(Exception):
        pass

    def inner():
        raise Boom('from inner')

    if len(sys.argv) > 2:
        sys.tracebacklimit = int(sys.argv[2])
    before()
    inner()


def chained():
    try:
        {}['missing']
    except KeyError as e:
        try:
            int('x')
        except ValueError:
            # raise ... from e, in a syntax 2.7 reads too.
            caused = RuntimeError('while handling')
            caused.__cause__ = e
            raise caused


def context():
    try:
        1 / 0
    except ZeroDivisionError:
        undefined_name  # noqa: F821


def failhook():
    def hook(*exc_info):
        raise RuntimeError('the hook broke')

    sys.excepthook = hook
    if sys.argv[2:] == ['before']:
        before()
    raise ValueError('original')


def ownhook():
    def hook(kind, value, tb):
        print('hook', kind.__name__, value, tb.tb_frame.f_code.co_name, tb.tb_next is None)

    sys.excepthook = hook
    raise ValueError('handled by the hook')


def interrupt():
    import atexit
    atexit.register(lambda: print('exit function ran'))
    print('interrupted', end=' ')
    raise KeyboardInterrupt


def leave():
    raise SystemExit('leaving with a message')


def status():
    sys.exit(3)


def env():
    import subprocess
    for name in ('PYTHONPATH', 'LD_LIBRARY_PATH', '_ZOTPASS2'):
        print(name, repr(os.environ.get(name)))
    sys.stdout.flush()
    subprocess.call(['sh', '-c', 'echo "child ${PYTHONPATH-unset} ${LD_LIBRARY_PATH-unset} '
                     '${_ZOTPASS2-unset}"'])


def warn():
    import warnings
    print(sys.warnoptions)
    for category in (UserWarning, DeprecationWarning, RuntimeWarning):
        try:
            warnings.warn('careful', category)
            print(category.__name__, 'passed')
        except Warning:
            print(category.__name__, 'raised')


def prompt():
    sys.stdout.write('a? ')
    try:
        (raw_input if sys.version_info[0] == 2 else input)('b? ')  # noqa: F821
    except EOFError:
        sys.stderr.write('eof\n')


def script():
    # Where the script lives, as the bootstrap runs it (3.x).
    print(sys.frozen, os.path.basename(__file__), sys._getframe().f_code.co_filename == __file__,
          __cached__)
    print([p for p in sys.path if not p.startswith('/')])
    print(sorted(set([sys.prefix, sys.exec_prefix, sys.base_prefix, sys.base_exec_prefix,
                      sys._zot_workdir, os.path.dirname(__file__)])))


def paths():
    # Where everything is, in a frozen program (2.7).
    import json
    print(sys.executable)
    print(json.dumps([sys.prefix, sys.exec_prefix, sys._zot_workdir, __file__,
                      json.__file__, os.path.__file__] + sys.path))


def chdir():
    # A daemon's start: another directory, inherited descriptors closed;
    # then imports, also of codecs the interpreter looks up by name (2.7).
    os.chdir('/')
    os.closerange(3, 1024)
    import decimal
    import xml.dom.minidom
    print(decimal.Decimal('1.10') + decimal.Decimal('2.205'))
    print('abc'.encode('rot13'), repr(u'caf\xe9'.encode('utf-16-le').decode('utf-16-le')))
    print(xml.dom.minidom.parseString('<a>x</a>').documentElement.tagName)


def site():
    # What site does when a frozen program imports it (2.7).
    import json
    import site
    import __builtin__
    print('setdefaultencoding', hasattr(sys, 'setdefaultencoding'))
    print('builtins', [hasattr(__builtin__, n)
                       for n in ('quit', 'exit', 'help', 'copyright', 'credits', 'license')])
    print('user site', site.ENABLE_USER_SITE)
    print(json.dumps(sys.path))


def top():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, 'top.txt')) as f:
        print(f.read().strip())
    print(os.path.basename(__file__), sys._getframe().f_code.co_filename == __file__)


def pathzero():
    # What pdb, profile and trace do before running a script.
    sys.path[0] = os.path.join(os.sep, 'nonexistent')
    import select
    print(select.select.__name__)


if __name__ == '__main__':
    globals()[sys.argv[1]]()
"""


# A program whose library warns and raises, and that reads a function's
# source: SourceTests (2.7 and 3.x).
SOURCE_LIB = """
import warnings


def careful():
    warnings.warn('be careful', UserWarning)


def boom():
    raise ValueError('boom')
"""
SOURCE_APP = """
import inspect
import sys

import src_lib


def main():
    return 1


src_lib.careful()
sys.stderr.flush()
print(inspect.getsource(src_lib.careful) + inspect.getsource(main))
if sys.version_info >= (3, 7):
    import importlib.resources
    import warnings
    warnings.simplefilter('ignore', DeprecationWarning)
    print(sorted(importlib.resources.contents('src_lib')),
          importlib.resources.is_resource('src_lib', '__init__.py'))
sys.stdout.flush()
src_lib.boom()
"""


class SourceCases(object):
    """With --source, tracebacks, warnings and inspect.getsource show the
    lines of the library's and the script's sources, and
    importlib.resources lists a package's modules, as under the
    interpreter (which here writes no compiled files beside them); a
    frozen library module is named by its path in the work directory, the
    script by its file name."""

    @classmethod
    def prepare(cls):
        cls.src = os.path.join(cls.tmp, 'src')
        write(os.path.join(cls.src, 'app.py'), SOURCE_APP)
        write(os.path.join(cls.src, 'src_lib', '__init__.py'), SOURCE_LIB)
        cls.exe = os.path.join(cls.tmp, 'dist', 'app')
        cls.freeze('-q', '--source', '-o', cls.exe, 'app.py', cwd=cls.src)

    def test_source_lines_as_under_python(self):
        env = scrubbed({'PYTHONDONTWRITEBYTECODE': '1'})
        plain = run([self.python or PYTHON, '-S', '-s', os.path.join(self.src, 'app.py')],
                    self.elsewhere, env, merged=True)
        self.assertEqual(plain[0], 1, plain)
        self.assertIn("    warnings.warn('be careful', UserWarning)\n", plain[1])
        frozen = self.run_frozen(self.exe, env=env, merged=True)
        frozen = (frozen[0], re.sub(r'[^\s"]*/_ZOT\w+/', '', frozen[1]))
        names = ('"%s/' % self.src, '"'), ('%s/' % self.src, '')
        for old, new in names:
            plain = (plain[0], plain[1].replace(old, new))
        self.assertEqual(frozen, plain)
