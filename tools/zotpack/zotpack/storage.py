"""Storage forms of package entries and module-archive items.

The bytes themselves, a zlib stream, or a key then the AES-256-CFB128 cipher text
(zero IV) of a zlib stream (zotpack/contract.py names them).

Streams come from the compressors of zotpack.deflate; the stored deflate
blocks of an encrypted or a checked item under --no-compress from zlib at
level 0. The
cipher module is the AES.so built for the target interpreter, loaded into
this process.
"""
import os
import sys
import zlib

from zotpack.base import PY3, Failure
from zotpack.buildcache import Cache
from zotpack.contract import AES_ZLIB, KEY_LENGTH, PLAIN, ZLIB
from zotpack.deflate import compressors

if PY3:
    import importlib.machinery
    import importlib.util
else:
    import imp


def load_extension(name, path):
    """The extension module `name` loaded from the file `path` into this
    process (and sys.modules), as imp.load_dynamic did. ImportError when
    it cannot be."""
    if not PY3:
        return imp.load_dynamic(name, path)
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    module = importlib.util.module_from_spec(
        importlib.util.spec_from_file_location(name, path, loader=loader))
    loader.exec_module(module)
    sys.modules[name] = module
    return module


class Storer(object):
    """Encodes entry and item data in the chosen storage form; zlib
    streams come from the build cache `cache` when it holds them."""

    def __init__(self, compress, aes_module=None, cache=None):
        self.compress = compress
        self.cache = cache or Cache()
        self.compressors = compressors()
        self.aes = None
        if aes_module:
            try:
                self.aes = load_extension('AES', aes_module)
            except ImportError as e:
                raise Failure('cannot load the cipher module %s: %s' % (aes_module, e))

    def deflate(self, data, strong):
        """A zlib stream of `data`, by the stronger compressor when
        `strong`."""
        compressor = self.compressors[strong]
        return self.cache.through('zlib', (compressor.identity, data),
                                  lambda: compressor.compress(data))

    def store(self, data, secret=False, strong=False, checked=False):
        """(stored bytes, form). Secret data is encrypted under --encrypt;
        `strong` data is compressed by the stronger compressor; `checked`
        data, which nothing else checks once it is in a package, is a zlib
        stream also under --no-compress (stored blocks, whose checksum the
        launcher verifies as it extracts)."""
        if secret and self.aes:
            key = os.urandom(KEY_LENGTH)
            stream = self.deflate(data, strong) if self.compress else zlib.compress(data, 0)
            cipher = self.aes.new(key, self.aes.MODE_CFB, b'\0' * 16)
            return key + cipher.encrypt(stream), AES_ZLIB
        if self.compress:
            return self.deflate(data, strong), ZLIB
        if checked:
            return zlib.compress(data, 0), ZLIB
        return data, PLAIN
