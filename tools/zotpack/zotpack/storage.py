# Storage forms of package entries and module-archive items: 0 the bytes
# themselves, 1 a zlib stream, 2 a 32-byte key then the AES-256-CFB128
# cipher text (zero IV) of a zlib stream.
import imp
import os
import zlib

from zotpack import Failure

PLAIN, ZLIB, AES_ZLIB = 0, 1, 2
FORM_NAMES = {PLAIN: 'plain', ZLIB: 'zlib', AES_ZLIB: 'aes'}


class Storer(object):
    """Encodes entry and item data in the chosen storage form."""

    def __init__(self, compress, aes_module=None):
        self.compress = compress
        self.aes = None
        if aes_module:
            try:
                self.aes = imp.load_dynamic('AES', aes_module)
            except ImportError, e:
                raise Failure('cannot load the cipher module %s: %s' % (aes_module, e))

    def store(self, data, secret=False):
        """(stored bytes, form). Secret data is encrypted under --encrypt."""
        if secret and self.aes:
            key = os.urandom(32)
            stream = zlib.compress(data, 9 if self.compress else 0)
            cipher = self.aes.new(key, self.aes.MODE_CFB, '\0' * 16)
            return key + cipher.encrypt(stream), AES_ZLIB
        if self.compress:
            return zlib.compress(data, 9), ZLIB
        return data, PLAIN
