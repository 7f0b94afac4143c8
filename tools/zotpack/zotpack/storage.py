# Storage forms of package entries and module-archive items: 0 the bytes
# themselves, 1 a zlib stream, 2 a 32-byte key then the AES-256-CFB128
# cipher text (zero IV) of a zlib stream.
#
# zlib level 6, not 9: on the interpreter library level 9 is 3.4x slower
# for 0.46 % less (2153224 bytes stripped: 815394 at 6, 811632 at 9), on
# the compiled modules of the standard library and lib2to3 2.2x slower for
# 0.72 % less; the streams inflate at the same speed.
import imp
import os
import zlib

from zotpack import Failure
from zotpack.buildcache import Cache, zlib_identity

PLAIN, ZLIB, AES_ZLIB = 0, 1, 2
FORM_NAMES = {PLAIN: 'plain', ZLIB: 'zlib', AES_ZLIB: 'aes'}
LEVEL = 6


class Storer(object):
    """Encodes entry and item data in the chosen storage form; zlib
    streams come from the build cache `cache` when it holds them."""

    def __init__(self, compress, aes_module=None, cache=None):
        self.compress = compress
        self.cache = cache or Cache()
        self.zlib_id = zlib_identity() if self.cache.root else ''
        self.aes = None
        if aes_module:
            try:
                self.aes = imp.load_dynamic('AES', aes_module)
            except ImportError, e:
                raise Failure('cannot load the cipher module %s: %s' % (aes_module, e))

    def deflate(self, data, level):
        if level == 0:
            return zlib.compress(data, 0)
        return self.cache.through('zlib', (self.zlib_id, str(level), data),
                                  lambda: zlib.compress(data, level))

    def store(self, data, secret=False):
        """(stored bytes, form). Secret data is encrypted under --encrypt."""
        if secret and self.aes:
            key = os.urandom(32)
            stream = self.deflate(data, LEVEL if self.compress else 0)
            cipher = self.aes.new(key, self.aes.MODE_CFB, '\0' * 16)
            return key + cipher.encrypt(stream), AES_ZLIB
        if self.compress:
            return self.deflate(data, LEVEL), ZLIB
        return data, PLAIN
