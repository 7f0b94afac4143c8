"""The launchers' extraction cache on the user's side (--clear-cache).

Launchers keep there the extracted entries of packages built with
--cache; --clear-cache removes them.

The cache root is contract.CACHE_ROOT ("zot") in $XDG_CACHE_HOME when
that is an absolute path, else in $HOME/.cache; it holds one directory
per package, named by the package's build hash (see package.py), and the
temporary directories of fills in progress. A running program holds a
shared lock (flock) on its directory, and a fill on the directory it
fills, for as long as it runs; launchers check a directory, locked,
before each use and rebuild one that is missing. Clearing therefore
takes each directory's lock exclusively, without waiting, before it moves
the directory aside and removes it: a directory a program still runs
from is left in place (and said so), never taken from under it.
"""
import errno
import fcntl
import os
import random
import shutil
import string

from zotpack.base import Failure
from zotpack.contract import CACHE_ROOT
from zotpack.progress import say

# The name of a directory moved aside for removal: a launcher's run
# directory name, so that the launchers' sweep removes what an
# interrupted clearing left.
ASIDE_PREFIX = '_ZOT'
ASIDE_LETTERS = string.ascii_letters + string.digits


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


def move_aside(path, name):
    """Moves the directory `name` of `path` onto a fresh empty directory
    named like a run directory; its new path."""
    while True:
        aside = os.path.join(path, ASIDE_PREFIX + ''.join(
            random.choice(ASIDE_LETTERS) for _ in range(6)))
        try:
            os.mkdir(aside, 0o700)
            break
        except OSError as e:
            if e.errno != errno.EEXIST:
                raise
    try:
        os.rename(os.path.join(path, name), aside)
    except OSError:
        os.rmdir(aside)
        raise
    return aside


def clear_entry(path, name):
    """Removes the entry `name` of the root `path`: True, or False when a
    running program holds it."""
    entry = os.path.join(path, name)
    try:
        fd = os.open(entry, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError as e:
        if e.errno == errno.ENOENT:
            return True
        if e.errno not in (errno.ENOTDIR, errno.ELOOP):
            raise
        os.unlink(entry)  # a link or a file: nothing runs from it
        return True
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except (IOError, OSError) as e:
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return False
            raise
        # Still the entry that was locked: moved aside while it is held,
        # so that no launcher starts from it meanwhile.
        st, named = os.fstat(fd), os.lstat(entry)
        if (st.st_dev, st.st_ino) != (named.st_dev, named.st_ino):
            return True
        # Removed still locked, so that no sweep works on it meanwhile.
        shutil.rmtree(move_aside(path, name))
    finally:
        os.close(fd)
    return True


def clear(environ=None):
    """Removes the cache root, but for the directories running programs
    hold. A link in its place is removed, never followed."""
    path = root(environ)
    if path is None or not os.path.lexists(path):
        say('no extraction cache%s' % ('' if path is None else ' at ' + path))
        return
    try:
        if os.path.islink(path) or not os.path.isdir(path):
            os.unlink(path)
            say('removed the extraction cache %s' % path)
            return
        kept = [name for name in sorted(os.listdir(path)) if not clear_entry(path, name)]
        if not kept:
            try:
                os.rmdir(path)
            except OSError as e:
                # A launcher filled it meanwhile: what it made stays.
                if e.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                    raise
    except OSError as e:
        raise Failure('cannot remove the extraction cache %s: %s' % (path, e.strerror))
    if kept:
        say('removed the extraction cache %s but for %d director%s that running programs '
            'use: %s' % (path, len(kept), 'y' if len(kept) == 1 else 'ies', ', '.join(kept)))
    else:
        say('removed the extraction cache %s' % path)
