# Writing the outputs: each under a temporary name beside its final path,
# then all renamed, so that a reader never sees a half-written program.
import errno
import os
import tempfile

from zotpack import Failure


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
