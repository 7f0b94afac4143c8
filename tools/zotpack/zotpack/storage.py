# Storage forms of package entries and module-archive items: 0 the bytes
# themselves, 1 a zlib stream, 2 a 32-byte key then the AES-256-CFB128
# cipher text (zero IV) of a zlib stream.
#
# Streams come from the compressors of zotpack.deflate; the stored deflate
# blocks of an encrypted item under --no-compress from zlib at level 0.
import os
import sys
import zlib

from zotpack import Failure
from zotpack.buildcache import Cache
from zotpack.deflate import compressors

PLAIN, ZLIB, AES_ZLIB = 0, 1, 2
FORM_NAMES = {PLAIN: 'plain', ZLIB: 'zlib', AES_ZLIB: 'aes'}


def load_extension(name, path):
    """The extension module `name` loaded from the file `path`."""
    if sys.version_info[0] == 2:
        import imp
        return imp.load_dynamic(name, path)
    import importlib.util
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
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
        compressor = self.compressors[strong]
        return self.cache.through('zlib', (compressor.identity, data),
                                  lambda: compressor.compress(data))

    def store(self, data, secret=False, strong=False):
        """(stored bytes, form). Secret data is encrypted under --encrypt;
        `strong` data is compressed by the stronger compressor."""
        if secret and self.aes:
            key = os.urandom(32)
            stream = self.deflate(data, strong) if self.compress else zlib.compress(data, 0)
            cipher = self.aes.new(key, self.aes.MODE_CFB, b'\0' * 16)
            return key + cipher.encrypt(stream), AES_ZLIB
        if self.compress:
            return self.deflate(data, strong), ZLIB
        return data, PLAIN
