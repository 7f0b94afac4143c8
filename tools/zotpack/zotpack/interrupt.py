"""SIGINT and SIGTERM during a build.

The handler raises Interrupted, which unwinds the build (every temporary
file and directory is removed on the way out); cli.main then ends the tool
by the same signal.

A signal ignored when the tool started stays ignored. While a resource is
being acquired and is not yet owned by anyone who would release it (a
tool process being started), held() defers the signal to the end of that
step.
"""
import signal
from contextlib import contextmanager


class Interrupted(BaseException):
    """Raised by SIGINT or SIGTERM during a build."""

    def __init__(self, signum):
        BaseException.__init__(self, signum)
        self.signum = signum


_depth = [0]   # how many held() steps are open
_pending = []  # signals that arrived meanwhile


def _handler(signum, frame):
    if _depth[0]:
        _pending.append(signum)
        return
    raise Interrupted(signum)


SIGNALS = (signal.SIGINT, signal.SIGTERM)


def catch():
    """Installs the handler for SIGINT and SIGTERM, unless ignored."""
    for signum in SIGNALS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _handler)


@contextmanager
def caught():
    """Runs the block with the handler installed (catch), then puts back
    the dispositions it found."""
    saved = [(signum, signal.getsignal(signum)) for signum in SIGNALS]
    catch()
    try:
        yield
    finally:
        for signum, disposition in saved:
            if disposition is not None:  # None: set outside Python, left as it is
                signal.signal(signum, disposition)


@contextmanager
def held():
    """Defers SIGINT and SIGTERM to the end of the block; the first that
    arrived is raised then, unless the block is already unwinding."""
    _depth[0] += 1
    try:
        yield
    finally:
        _depth[0] -= 1
    if not _depth[0] and _pending:
        signum = _pending[0]
        del _pending[:]
        raise Interrupted(signum)
