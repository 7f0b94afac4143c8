# The module archive writer. The format is described in runtime/_zotimport,
# the importer that reads it inside a frozen program; its constants and
# header layout are taken from there, so writer and reader cannot disagree.
# Checksums are the standard CRC-32, here zlib's (the importer computes the
# same with the start-up module _zotinit).
#
# What every program reads before its own code runs - the index, the main
# script and the modules start-up imports (the codec registry and the
# codecs the usual locales name) - is stored as it is (unless encrypted),
# so that start-up inflates nothing and loads neither zlib.so nor libz; a
# few tens of KB more in the package.
import marshal
import zlib

from zotpack.runtime import _zotimport
from zotpack.storage import PLAIN

# Item kinds.
MODULE, PACKAGE, DATA, SCRIPT, BROKEN = 'm', 'p', 'd', 's', 'e'

# The modules start-up imports: the codec registry and the codecs of the
# C, POSIX, UTF-8 and Latin-1 locales.
STARTUP_MODULES = frozenset(('codecs', 'encodings', 'encodings.aliases', 'encodings.ascii',
                             'encodings.utf_8', 'encodings.latin_1'))
INDEX = 'index'


def read_at_startup(kind, name):
    """Whether every run's start-up reads the item (kind, name)."""
    return kind in (SCRIPT, INDEX) or (kind in (MODULE, PACKAGE) and name in STARTUP_MODULES)


def store_item(storer, kind, name, data):
    """(stored bytes, form) of an item: as it is when start-up reads it
    and nothing is encrypted, else as the storer chooses."""
    if storer.aes is None and read_at_startup(kind, name):
        return data, PLAIN
    return storer.store(data, secret=True)


def crc32(data):
    return zlib.crc32(data) & 0xffffffff


def checked(stored):
    """An item as the archive holds it: its checksum, then its bytes."""
    return _zotimport.pack32(crc32(stored)) + stored


def broken_item(name, is_package, error):
    """The (kind, name, data) of a module whose source does not compile:
    importing it raises `error`, a SyntaxError (or IndentationError or
    TabError), named by the module's path below the work directory."""
    rel = name.replace('.', '/') + ('/__init__.py' if is_package else '.py')
    return BROKEN, name, marshal.dumps((type(error).__name__, str(error.msg), rel,
                                        error.lineno, error.offset, error.text))


def record(**fields):
    """An index record from its fields named as in _zotimport.RECORD."""
    assert sorted(fields) == sorted(_zotimport.RECORD)
    return tuple(fields[name] for name in _zotimport.RECORD)


def module_archive(items, storer):
    """The bytes of a module archive holding `items`: (kind, name, data)."""
    body = []
    records = []
    pos = _zotimport.HEADER
    for kind, name, data in items:
        stored, form = store_item(storer, kind, name, data)
        records.append(record(kind=kind, name=name, position=pos, stored=len(stored),
                              length=len(data), form=form))
        body.append(checked(stored))
        pos += len(body[-1])
    index = marshal.dumps(tuple(records), 0)
    stored, form = store_item(storer, INDEX, '', index)
    head = _zotimport.header((pos, len(stored), len(index), form), crc32)
    return head + ''.join(body) + checked(stored)
