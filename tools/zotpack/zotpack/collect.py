# What a program needs beside its modules: the interpreter library, the
# shared libraries that libraries and extension modules need (found with
# ldd), and the files named by SRC:DEST options. Shared libraries lose
# their debug information with strip unless asked not to.
import os
import posixpath
import re
import subprocess
import sysconfig
import sys

from zotpack import Failure, warn

# Shared libraries every Linux system has: the C library and its parts,
# the dynamic loader and the kernel's virtual library. Bundling them would
# tie the program to the build machine's C library.
BASE_LIBRARY = re.compile(
    r'^(linux-vdso|linux-gate|ld-linux[-\w.]*|libc|libm|libdl|libpthread|librt|libutil|'
    r'libresolv|libanl|libnsl|libmvec|libBrokenLocale|libthread_db|libnss_\w+)\.so(\.|$)')


def interpreter_library():
    lib = os.path.join(sysconfig.get_config_var('LIBDIR') or '',
                       sysconfig.get_config_var('INSTSONAME') or 'libpython2.7.so.1.0')
    if not lib.endswith('.so.1.0') or not os.path.isfile(lib):
        raise Failure('the interpreter %s has no shared library libpython2.7.so.1.0 '
                      '(build it with --enable-shared)' % sys.executable)
    return lib


def is_elf(path):
    try:
        with open(path, 'rb') as f:
            return f.read(4) == '\x7fELF'
    except IOError:
        return False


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
