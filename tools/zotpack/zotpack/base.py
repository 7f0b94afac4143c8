"""What every module of the build tool shares.

The error that ends a build, the tool's version and places, and names as
bytes and back.

Entry names, file contents and everything hashed or packed are bytes;
names the tool handles are the interpreter's native strings, converted at
those boundaries by to_bytes and native.
"""
import os
import sys

VERSION = '1.0'
PY3 = sys.version_info[0] >= 3
# The directory holding the zotpack package; the program's module search
# never looks there.
TOOL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The modules put into every package (the importer, the bootstrap, the
# run-time fixes).
RUNTIME_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'runtime')


class Failure(Exception):
    """An error that ends a build: the command line prints its message
    ("zotpack: error: MESSAGE") and ends with status 1."""


def to_bytes(name):
    """A native string (a file or entry name) as bytes: on 3.x in the file
    system's encoding, as the name came from it."""
    if isinstance(name, bytes):
        return name
    if PY3:
        return os.fsencode(name)
    return name.encode(sys.getfilesystemencoding() or 'utf-8')


def native(data):
    """Bytes (a name read from a file) as a native string: on 3.x decoded
    as file names are (undecodable bytes kept as surrogates)."""
    if PY3 and isinstance(data, bytes):
        return os.fsdecode(data)
    return data
