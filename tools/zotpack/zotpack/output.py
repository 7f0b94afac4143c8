"""Writing the outputs atomically.

Each is written under a temporary name beside its final path
(.NAME.XXXXXX), then all are renamed, so that a reader never sees a
half-written program. Nothing is left behind when a write fails or the
build is interrupted (SIGINT and SIGTERM raise interrupt.Interrupted,
see interrupt.py), and an output may never be one of the build's inputs.
"""
import errno
import os
import random
import string

from zotpack.base import Failure


def same_file(a, b):
    """True when the paths a and b name one file: the same real path, or
    the same device and inode (a hard link)."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def check_not_input(outputs, inputs):
    """Refuses an output path that names one of the input files."""
    for out in outputs:
        for src in inputs:
            if src and same_file(out, src):
                raise Failure('the output %s is the input %s; choose another with -o'
                              % (out, src))


def temporary_name(path):
    """A fresh temporary name beside `path`: .NAME.XXXXXX."""
    d, base = os.path.split(path)
    tail = ''.join(random.SystemRandom().choice(string.ascii_letters + string.digits)
                   for _ in range(6))
    return os.path.join(d, '.%s.%s' % (base, tail))


def create_temporary(path, temps):
    """Creates a new file beside `path` and returns its descriptor. Its name
    is in `temps` before the file exists, so that an interruption at any
    point leaves nothing unknown behind."""
    for _ in range(100):
        tmp = temporary_name(path)
        temps.append(tmp)
        try:
            return os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except OSError as e:
            temps.pop()
            if e.errno != errno.EEXIST:
                raise
    raise OSError(errno.EEXIST, os.strerror(errno.EEXIST))


def write_outputs(outputs):
    """Writes every (path, bytes, mode) under a temporary name, then renames them
    all; nothing is left behind when one fails."""
    temps = []
    written = []
    try:
        for path, data, mode in outputs:
            d = os.path.dirname(path) or '.'
            if os.path.exists(d) and not os.path.isdir(d):
                raise Failure('cannot write %s: %s' % (path, os.strerror(errno.ENOTDIR)))
            try:
                if not os.path.isdir(d):
                    os.makedirs(d)
                fd = create_temporary(path, temps)
            except (IOError, OSError) as e:
                raise Failure('cannot write %s: %s' % (path, e.strerror))
            try:
                with os.fdopen(fd, 'wb') as f:
                    f.write(data)
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(temps[-1], mode & ~umask)
            except (IOError, OSError) as e:
                raise Failure('cannot write %s: %s' % (path, e.strerror))
            written.append(path)
        for path, tmp in zip(written, temps):
            try:
                os.rename(tmp, path)
            except OSError as e:
                raise Failure('cannot write %s: %s' % (path, e.strerror))
    finally:
        for tmp in temps:
            if os.path.lexists(tmp):
                os.unlink(tmp)
