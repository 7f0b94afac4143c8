# Fills the build cache that the build tool's test groups start from: the
# setup test zotpack.WarmCache, which ctest runs before every group (see
# tools/zotpack/CMakeLists.txt). It freezes, once, programs that import
# what many groups' programs import (the standard library's modules and
# libraries, compiled, read by the finder, stripped and compressed), for
# the build's python2.7 and for the 3.x that the 3.x groups run under,
# into ZOT_WARM_CACHE (its zotpack/build below it, as XDG_CACHE_HOME
# names). A group copies it into its own temporary directory before its
# first build (zotkit.Fixture.warm) and never writes here. The cache is
# made anew at every run, so that it holds only what this tree's tool
# computes; what a group freezes and this does not is computed in the
# group, as without the cache.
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


def main():
    root = zotkit.WARM_CACHE
    if not root:
        raise SystemExit('zotpack_warm_cache.py: ZOT_WARM_CACHE is not set')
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
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root)
               for f in files)
    sys.stdout.write('build cache %s: %d MB\n' % (root, size >> 20))


if __name__ == '__main__':
    main()
