# Fills the build cache that the build tool's test groups start from: the
# setup test zotpack.WarmCache, which ctest runs before every group (see
# tools/zotpack/CMakeLists.txt). It freezes, once, programs that import
# what many groups' programs import (the standard library's modules and
# libraries, compiled, read by the finder, stripped and compressed), for
# the build's python2.7 and for the 3.x that the 3.x groups run under,
# into ZOT_WARM_CACHE (its zotpack/build below it, as XDG_CACHE_HOME
# names). A group copies it into its own temporary directory before its
# first build (zotkit.Fixture.warm) and never writes here. The cache is
# made anew whenever the tool, this build's launcher and C modules, the
# interpreters or these programs changed (a stamp beside it holds their
# digest), so that it holds only what this tree's tool computes; what a
# group freezes and this does not is computed in the group, as without
# the cache.
import hashlib
import os
import shutil
import sys
import tempfile

import zotkit

# For python2.7: the modules of the 2.7 groups' programs and of the
# finder's tests (rules, package data).
COMMON2 = '''
import calendar, decimal, email, json, pkgutil, pydoc, socket, sqlite3, ssl, subprocess
import tabnanny, trace, unittest, xml.dom.minidom, zlib
import encodings.idna
import lib2to3.main
import pkg_resources
'''

# For the 3.x of the 3.x groups: the modules of their programs.
COMMON3 = '''
import argparse, calendar, collections, ctypes, datetime, decimal, email.message, hashlib
import http.server, importlib.resources, json, json.tool, logging, multiprocessing, pkgutil
import sqlite3, ssl, tabnanny, textwrap, threading, unittest, urllib.request
import xml.etree.ElementTree
import test.test_bisect, test.test_difflib, test.test_heapq, test.test_textwrap
'''


def digest():
    """The digest of what the cache's entries come from: the tool's files,
    the launcher and the C modules of this build, the interpreters and
    this file."""
    h = hashlib.sha256()
    files = [os.path.abspath(__file__), zotkit.ZOTPACK]
    for d, dirs, names in os.walk(os.path.join(zotkit.TOOL_DIR, 'zotpack')):
        dirs.sort()
        files += [os.path.join(d, n) for n in sorted(names) if not n.endswith('.pyc')]
    files += [os.path.join(zotkit.BUILD_DIR, n) for n in ('zotrun', '_zotinit.so', 'AES.so')]
    files += [os.path.join(zotkit.BUILD_DIR, 'py3', n) for n in ('_zotinit.so', 'AES.so')]
    for path in files + [zotkit.PYTHON] + ([zotkit.PYTHON3] if zotkit.PYTHON3 else []):
        h.update(path.encode('utf-8') + b'\0')
        if os.path.isfile(path):
            h.update(zotkit.read_bytes(os.path.realpath(path)))
    return h.hexdigest()


def main():
    root = zotkit.WARM_CACHE
    if not root:
        raise SystemExit('zotpack_warm_cache.py: ZOT_WARM_CACHE is not set')
    stamp = root + '.stamp'
    now = digest()
    if os.path.isdir(root) and os.path.isfile(stamp) and zotkit.read_bytes(stamp) == \
            now.encode('ascii'):
        sys.stdout.write('build cache %s: up to date\n' % root)
        return
    if os.path.exists(stamp):
        os.unlink(stamp)
    if os.path.isdir(root):
        shutil.rmtree(root)
    os.makedirs(root)
    work = tempfile.mkdtemp(prefix='zotpack-warm-')
    try:
        programs = [(None, 'common2.py', COMMON2)]
        if zotkit.PYTHON3:
            programs.append((zotkit.PYTHON3, 'common3.py', COMMON3))
        for python, name, text in programs:
            zotkit.write(os.path.join(work, name), text)
            got = zotkit.zotpack(['-q', name], work, {'XDG_CACHE_HOME': root}, python)
            if got != (0, '', ''):
                raise SystemExit('zotpack_warm_cache.py: freezing %s failed (%d):\n%s%s'
                                 % (name, got[0], got[1], got[2]))
    finally:
        shutil.rmtree(work)
    zotkit.write_bytes(stamp, now)
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root)
               for f in files)
    sys.stdout.write('build cache %s: %d MB\n' % (root, size >> 20))


if __name__ == '__main__':
    main()
