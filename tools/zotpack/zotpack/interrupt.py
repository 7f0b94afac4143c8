# SIGINT and SIGTERM during a build: the handler raises Interrupted, which
# unwinds the build (every temporary file and directory is removed on the
# way out); cli.main then ends the tool by the same signal. A signal ignored
# when the tool started stays ignored. While a resource is being acquired
# and is not yet owned by anyone who would release it (a tool process being
# started), held() defers the signal to the end of that step.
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


def catch():
    """Installs the handler for SIGINT and SIGTERM, unless ignored."""
    for signum in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _handler)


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
