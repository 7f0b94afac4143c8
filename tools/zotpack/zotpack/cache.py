"""The launchers' extraction cache on the user's side (--clear-cache).

Launchers keep there the extracted entries of packages built with
--cache; --clear-cache removes them.

The cache root is contract.CACHE_ROOT ("zot") in $XDG_CACHE_HOME when
that is an absolute path, else in $HOME/.cache; it holds one directory
per package, named by the package's build hash (see package.py), and the
temporary directories of fills in progress. Launchers check a directory
before each use and rebuild one that is missing, so removing any of it
at any time is safe.
"""
import os
import shutil

from zotpack.base import Failure
from zotpack.contract import CACHE_ROOT
from zotpack.progress import say


def root(environ=None):
    """The cache root's path, or None when neither variable names one."""
    environ = os.environ if environ is None else environ
    base = environ.get('XDG_CACHE_HOME', '')
    if not base.startswith('/'):
        home = environ.get('HOME', '')
        if not home.startswith('/'):
            return None
        base = os.path.join(home, '.cache')
    return os.path.join(base, CACHE_ROOT)


def clear(environ=None):
    """Removes the cache root. A link in its place is removed, never
    followed; the root is first renamed aside, so that a launcher starting
    meanwhile finds it whole or absent."""
    path = root(environ)
    if path is None or not os.path.lexists(path):
        say('no extraction cache%s' % ('' if path is None else ' at ' + path))
        return
    try:
        if os.path.islink(path) or not os.path.isdir(path):
            os.unlink(path)
        else:
            aside = '%s.gone-%d' % (path, os.getpid())
            os.rename(path, aside)
            shutil.rmtree(aside)
    except OSError as e:
        raise Failure('cannot remove the extraction cache %s: %s' % (path, e.strerror))
    say('removed the extraction cache %s' % path)
