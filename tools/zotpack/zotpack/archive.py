# The module archive writer. The format is described in runtime/_zotimport,
# the importer that reads it inside a frozen program; its constants are
# taken from there, so writer and reader cannot disagree.
import marshal
import struct

from zotpack.runtime import _zotimport

HEAD = struct.Struct('>8sIIIB3x')  # magic, index position, stored, decoded length, form
assert HEAD.size == _zotimport.HEADER

# Item kinds.
MODULE, PACKAGE, DATA, SCRIPT, BROKEN = 'm', 'p', 'd', 's', 'e'


def broken_item(name, is_package, error):
    """The (kind, name, data) of a module whose source does not compile:
    importing it raises `error`, a SyntaxError (or IndentationError or
    TabError), named by the module's path below the work directory."""
    rel = name.replace('.', '/') + ('/__init__.py' if is_package else '.py')
    return BROKEN, name, marshal.dumps((type(error).__name__, str(error.msg), rel,
                                        error.lineno, error.offset, error.text))


def module_archive(items, storer):
    """The bytes of a module archive holding `items`: (kind, name, data)."""
    body = []
    records = []
    pos = HEAD.size
    for kind, name, data in items:
        stored, form = storer.store(data, secret=True)
        records.append((kind, name, pos, len(stored), len(data), form))
        body.append(stored)
        pos += len(stored)
    index = marshal.dumps(tuple(records), 0)
    stored, form = storer.store(index, secret=True)
    head = HEAD.pack(_zotimport.MAGIC, pos, len(stored), len(index), form)
    return head + ''.join(body) + stored
