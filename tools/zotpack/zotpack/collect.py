"""What a program needs beside its modules.

The interpreter library, the shared libraries that libraries and extension
modules need (read from their dynamic sections, zotpack/elf.py), and the
files named by SRC:DEST options. Shared libraries lose their debug
information and their static symbol table with strip unless asked not to
(what the dynamic loader, dlsym and ctypes use stays); one strip process
serves all the libraries of a build that the build cache does not hold
already.

The files of SRC:DEST options are checked before any work: each must be
a regular file (a FIFO or a device would hang the build or never end),
fit an entry's 32-bit lengths, and land under a portable name; DEST may
hold only letters, digits, '.', '_' and '-', with '/' between names.
"""
import errno
import os
import posixpath
import re
import shutil
import stat
import subprocess
import sysconfig
import sys

from zotpack import buildcache, elf, interpreter, interrupt, target
from zotpack.base import Failure
from zotpack.package import MAX_LENGTH, MAX_PACKAGE
from zotpack.progress import warn

PORTABLE_DEST = re.compile(r'^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$')

# What a non-regular file is, for the message refusing it.
FILE_KINDS = ((stat.S_ISFIFO, 'a FIFO'), (stat.S_ISCHR, 'a character device'),
              (stat.S_ISBLK, 'a block device'), (stat.S_ISSOCK, 'a socket'),
              (stat.S_ISDIR, 'a directory'))

# The tools called, and where a missing one comes from.
TOOL_HINTS = {'strip': 'it comes with binutils; --no-strip stores libraries as they are'}

# What strip removes: everything the dynamic loader does not need. The
# static symbol table goes too (a tenth of the interpreter library); the
# dynamic one, which dlsym and ctypes read, stays.
STRIP_OPTION = '--strip-unneeded'

# Shared libraries every Linux system has: the C library and its parts,
# the dynamic loader and the kernel's virtual library. Bundling them would
# tie the program to the build machine's C library.
BASE_LIBRARY = re.compile(
    r'^(linux-vdso|linux-gate|ld-linux[-\w.]*|libc|libm|libdl|libpthread|librt|libutil|'
    r'libresolv|libanl|libnsl|libmvec|libBrokenLocale|libthread_db|libnss_\w+)\.so(\.|$)')


def interpreter_library(config=sysconfig.get_config_var, owner=interpreter.debian_package):
    """The path of this interpreter's shared library, which its build
    configuration (`config`) names (INSTSONAME): the name the launcher
    loads. `owner` tells the package that installed a file (see
    interpreter.missing_library)."""
    name = target.library_name()
    soname = config('INSTSONAME') or name
    lib = os.path.join(config('LIBDIR') or '', soname)
    if soname != name or not os.path.isfile(lib):
        raise Failure(interpreter.missing_library(sys.executable, name, sys.version_info, owner))
    return lib


def shared_libraries(files):
    """{soname: path} of the non-base libraries that `files` need, found as
    the dynamic loader finds them (zotpack/elf.py); warns for those it
    cannot find."""
    resolver = elf.Resolver()
    found = {}
    warned = set()
    for path in files:
        try:
            needs, missing = resolver.needs(path)
        except elf.ElfError as e:
            warn('cannot read the libraries %s needs: %s' % (path, e))
            continue
        for soname, needer in missing:
            if not BASE_LIBRARY.match(posixpath.basename(soname)) and \
                    (soname, needer) not in warned:
                warned.add((soname, needer))
                warn('library %s, needed by %s, not found' % (soname, needer))
        for soname, where in needs:
            if not BASE_LIBRARY.match(posixpath.basename(soname)):
                found.setdefault(posixpath.basename(soname), where)
    return found


def run_tool(argv, **kw):
    """(status, output) of a tool run to its end, `kw` as for Popen. A tool
    that cannot be started is a Failure naming it; when the build is
    interrupted meanwhile, the tool is killed and reaped before the build
    unwinds, so that it writes nothing into a directory being removed."""
    proc = None
    try:
        # Started and owned in one step: an interruption cannot fall between.
        with interrupt.held():
            try:
                proc = subprocess.Popen(argv, **kw)
            except OSError as e:
                hint = TOOL_HINTS.get(argv[0])
                raise Failure('cannot run %s: %s%s' % (argv[0], e.strerror or e,
                                                       ' (%s)' % hint if hint else ''))
        out = proc.communicate()[0]
    except BaseException:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        raise
    return proc.returncode, out


def read_file(path):
    """The bytes of the file `path`; a Failure naming it when it cannot be read."""
    try:
        with open(path, 'rb') as f:
            return f.read()
    except IOError as e:
        raise Failure('cannot read %s: %s' % (path, e.strerror))


def find_tool(name):
    """The path of the program `name` on PATH; a Failure naming it when
    there is none."""
    for d in os.environ.get('PATH', os.defpath).split(os.pathsep):
        path = os.path.join(d or '.', name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise Failure('cannot run %s: %s (%s)' % (name, os.strerror(errno.ENOENT), TOOL_HINTS[name]))


def binaries(paths, strip, scratch, cache):
    """{path: bytes} of shared libraries and other files extracted as binaries;
    ELF files lose their search paths (elf.without_search_paths) and are
    stripped (STRIP_OPTION) unless `strip` is false. Stripped files come
    from the build cache when it holds them (keyed by the file's bytes and
    the strip program's identity); the others are stripped by one strip
    process, as copies in `scratch`."""
    out = {}
    todo = []
    tool = None
    for path in paths:
        if path in out:
            continue
        data = out[path] = read_file(path)
        if not strip or data[:4] != b'\x7fELF':
            continue
        if tool is None:
            tool = find_tool('strip')
            tool_id = buildcache.file_identity(tool) if cache.root else ''
        k = buildcache.key('strip', tool_id, STRIP_OPTION, data)
        got = cache.get('strip', k)
        if got is not None:
            cache.hits += 1
            out[path] = got
        else:
            cache.misses += 1
            todo.append((path, k))
    if todo:
        for (path, k), stripped in zip(todo, strip_all(tool, [p for p, _ in todo], scratch)):
            if stripped is None:
                warn('cannot strip %s; stored as it is' % path)
            else:
                out[path] = stripped
                cache.put('strip', k, stripped)
    for path, data in out.items():
        try:
            out[path] = elf.without_search_paths(data, path)
        except elf.ElfError:
            pass  # stored as it is: reading its needs has warned
    return out


def strip_all(tool, paths, scratch):
    """The bytes of `paths` stripped (None for a file
    strip refuses), from one strip run over copies in `scratch`; when that
    run fails, each file is stripped alone to tell which."""
    copies = [os.path.join(scratch, 'strip-%d-%s' % (i, os.path.basename(p)))
              for i, p in enumerate(paths)]
    try:
        for src, copy in zip(paths, copies):
            shutil.copyfile(src, copy)
        if run_tool([tool, STRIP_OPTION] + copies, stderr=subprocess.PIPE)[0] == 0:
            return [read_file(c) for c in copies]
        out = []
        for src, copy in zip(paths, copies):
            shutil.copyfile(src, copy)
            ok = run_tool([tool, STRIP_OPTION, copy], stderr=subprocess.PIPE)[0] == 0
            out.append(read_file(copy) if ok else None)
        return out
    finally:
        for copy in copies:
            if os.path.exists(copy):
                os.unlink(copy)


def split_pair(pair, option):
    """(SRC, DEST) of an `option`'s 'SRC:DEST' value `pair`, DEST normalised;
    refused when SRC does not exist or DEST is no portable directory name
    inside the work directory."""
    src, sep, dest = pair.rpartition(':')
    if not sep or not src:
        raise Failure('%s needs SRC:DEST, got %r' % (option, pair))
    dest = posixpath.normpath(dest or '.')
    if dest.startswith('/') or dest == '..' or dest.startswith('../'):
        raise Failure('%s: DEST must be a directory inside the work directory: %s'
                      % (option, dest))
    if dest != '.' and not PORTABLE_DEST.match(dest):
        raise Failure("%s: DEST may hold only letters, digits, '.', '_', '-' and '/' "
                      "between names: %s" % (option, dest))
    if not os.path.exists(src):
        raise Failure('%s: no such file or directory: %s' % (option, src))
    return src, dest


def regular_size(path, option):
    """The size of a regular file (symbolic links followed); anything else
    is refused by name."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise Failure('%s: cannot read %s: %s' % (option, path, e.strerror))
    if not stat.S_ISREG(st.st_mode):
        kind = [k for test, k in FILE_KINDS if test(st.st_mode)]
        raise Failure('%s: not a regular file: %s (%s)'
                      % (option, path, kind[0] if kind else 'a special file'))
    return st.st_size


def expand_files(pair, option):
    """(work-directory name, source path) of every file a SRC:DEST names;
    each a regular file whose name the launcher takes as it is."""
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
    for rel, full in out:
        regular_size(full, option)
        if '\\' in rel:
            raise Failure('%s: a backslash in a file name would split it in the work '
                          'directory: %s' % (option, full))
    return out


def check_added_files(add_data, add_resources, add_binaries, launcher, side_file, compress):
    """The sources of every SRC:DEST option (the lists of --add-data,
    --add-resource and --add-binary), checked before any work: each a
    regular file within an entry's 32-bit length, and, stored uncompressed
    (not `compress`), all of them within a package's limit, with the
    launcher too unless the package goes to a side file."""
    sources = []
    total = os.path.getsize(launcher) if not side_file else 0
    for option, pairs in (('--add-data', add_data), ('--add-resource', add_resources),
                          ('--add-binary', add_binaries)):
        for pair in pairs:
            for _, src in expand_files(pair, option):
                size = regular_size(src, option)
                if size > MAX_LENGTH:
                    raise Failure('%s: %s is %d bytes; a file may hold at most %d'
                                  % (option, src, size, MAX_LENGTH))
                total += size
                sources.append(src)
    if not compress and total > MAX_PACKAGE:
        raise Failure('the added files come to %d bytes uncompressed; a package may hold '
                      'at most %d' % (total, MAX_PACKAGE))
    return sources
