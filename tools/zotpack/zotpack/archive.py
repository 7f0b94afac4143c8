"""The module archive writer.

The format is described in runtime/_zotimport, the importer that reads
it inside a frozen program; its constants and header layout are taken
from there, so writer and reader cannot disagree.
Checksums are the standard CRC-32, here zlib's (the importer computes the
same with the start-up module _zotinit).

Items are stored in groups of about GROUP_SIZE bytes: first what every
program reads before its own code runs (the main script and the modules
start-up imports: the codec registry and the codecs the usual locales
name), then the others by name, so that a package's modules lie
together, then the data files. The hello program's 133 items (839 KB)
take 344 KB compressed one by one and 245 KB in groups of 32 KB (one
stream for all: 221 KB), and its start-up inflates one group of 60 KB
(_zotinit.inflate, without zlib.so) instead of reading 177 KB stored.
"""
import marshal
import zlib

from zotpack import target
from zotpack.runtime import _zotimport

# Item kinds.
MODULE, PACKAGE, DATA, SCRIPT, BROKEN, NAMESPACE = 'm', 'p', 'd', 's', 'e', 'n'

# The modules start-up imports: the codec registry and the codecs of the
# C, POSIX, UTF-8 and Latin-1 locales.
STARTUP_MODULES = frozenset(('codecs', 'encodings', 'encodings.aliases', 'encodings.ascii',
                             'encodings.utf_8', 'encodings.latin_1'))
# The decoded bytes a group holds at most, unless one item alone is larger.
GROUP_SIZE = 32768


def read_at_startup(kind, name):
    """Whether every run's start-up reads the item (kind, name)."""
    return kind == SCRIPT or (kind in (MODULE, PACKAGE) and name in STARTUP_MODULES)


def crc32(data):
    """The standard CRC-32 of `data`, as an unsigned 32-bit number."""
    return zlib.crc32(data) & 0xffffffff


def checked(stored):
    """An item as the archive holds it: its checksum, then its bytes."""
    return _zotimport.pack32(crc32(stored)) + stored


def broken_item(name, is_package, error):
    """The (kind, name, data) of a module whose source does not compile:
    importing it raises `error`, a SyntaxError (or IndentationError or
    TabError), named by the module's path below the work directory."""
    rel = name.replace('.', '/') + ('/__init__.py' if is_package else '.py')
    fields = (type(error).__name__, str(error.msg), rel, error.lineno, error.offset, error.text)
    if hasattr(error, 'end_lineno'):  # Python 3.10 on: where the faulty text ends
        fields += (error.end_lineno, error.end_offset)
    return BROKEN, name, marshal.dumps(fields)


def record(**fields):
    """An item's index record from its fields named as in _zotimport.RECORD."""
    assert sorted(fields) == sorted(_zotimport.RECORD)
    return tuple(fields[name] for name in _zotimport.RECORD)


def grouped(items, group_size=GROUP_SIZE):
    """`items` (kind, name, data) in lists of neighbours, each list's data
    `group_size` bytes at most unless it is one item."""
    order = sorted(items, key=lambda item: (
        not read_at_startup(item[0], item[1]), item[0] == DATA, item[1], item[0]))
    groups = []
    size = group_size + 1
    for item in order:
        size += len(item[2])
        if size > group_size or (groups[-1] and read_at_startup(*item[:2])
                                 != read_at_startup(*groups[-1][0][:2])):
            groups.append([])
            size = len(item[2])
        groups[-1].append(item)
    return groups


def module_archive(items, storer, group_size=GROUP_SIZE, code_magic=target.MAGIC):
    """The bytes of a module archive holding `items`: (kind, name, data),
    code objects of the interpreter whose magic number is `code_magic`
    (this one's)."""
    body = []
    groups = []
    records = []
    pos = _zotimport.HEADER
    for number, members in enumerate(grouped(items, group_size)):
        offset = 0
        for kind, name, data in members:
            records.append(record(kind=kind, name=name, group=number, offset=offset,
                                  length=len(data)))
            offset += len(data)
        data = b''.join(member[2] for member in members)
        stored, form = storer.store(data, secret=True, strong=True)
        groups.append((pos, len(stored), len(data), form))
        body.append(checked(stored))
        pos += len(body[-1])
    index = marshal.dumps((tuple(groups), tuple(sorted(records))), 0)
    stored, form = storer.store(index, secret=True, strong=True)
    head = _zotimport.header((pos, len(stored), len(index), form), crc32,
                             code_magic=code_magic)
    return head + b''.join(body) + checked(stored)
