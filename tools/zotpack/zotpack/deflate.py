"""The compressors of entries and archive items.

zlib streams (RFC 1950), at one of two strengths.

libdeflate's compressor, loaded through ctypes from the build machine's
libdeflate.so.0: level 10 (near-optimal parsing) for what every package
carries, the interpreter library and the module archive's groups, level
6 for the rest (extension modules, their libraries, data). On the
interpreter library (1950744 bytes stripped) level 10 writes 722255 bytes
in 0.18 s, level 6 745809 in 0.04 s, zlib at level 6 755136 in 0.10 s
and at level 9 751485 in 0.26 s; libdeflate's level 12 saves 0.06 % more
than 10 in 1.5x the time. On the 12.6 MB that freezing 2to3 compresses,
level 10 everywhere takes 1.4 s, level 6 0.28 s. Without libdeflate,
zlib at level 6 for both (level 9 is 2-3x slower for under 1 % less).
Both are deterministic: the same bytes, library and level give the same
stream; a compressor's identity (library file and level) is part of
every build-cache key of its streams.
"""
import ctypes
import os
import zlib

from zotpack.buildcache import file_identity

LIBDEFLATE = 'libdeflate.so.0'
LIBDEFLATE_LEVELS = (6, 10)  # (usual, strong)
ZLIB_LEVEL = 6


def loaded_library(prefix):
    """The path of the library this process loaded whose file name starts
    with `prefix`, or None."""
    try:
        with open('/proc/self/maps') as f:
            for line in f:
                path = line.rstrip('\n').partition('/')[2]
                if path and os.path.basename(path).startswith(prefix):
                    return '/' + path
    except (IOError, OSError):
        pass
    return None


class Libdeflate(object):
    """libdeflate's zlib-stream compressor at one level."""

    def __init__(self, level):
        lib = ctypes.CDLL(LIBDEFLATE)
        alloc = lib.libdeflate_alloc_compressor
        alloc.restype = ctypes.c_void_p
        alloc.argtypes = [ctypes.c_int]
        self.bound = lib.libdeflate_zlib_compress_bound
        self.bound.restype = ctypes.c_size_t
        self.bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.compress_into = lib.libdeflate_zlib_compress
        self.compress_into.restype = ctypes.c_size_t
        self.compress_into.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                       ctypes.c_void_p, ctypes.c_size_t]
        self.level = level
        self.compressor = alloc(level)  # kept for the process's life
        if not self.compressor:
            raise MemoryError('libdeflate cannot make a compressor')
        path = loaded_library(LIBDEFLATE.partition('.so')[0] + '.so')
        self.identity = 'libdeflate:%s:%d' % (file_identity(path) if path else LIBDEFLATE, level)

    def compress(self, data):
        """A zlib stream of `data`."""
        out = ctypes.create_string_buffer(self.bound(self.compressor, len(data)))
        n = self.compress_into(self.compressor, data, len(data), out, len(out))
        if n == 0:
            raise MemoryError('libdeflate output larger than its bound')
        return out.raw[:n]


class Zlib(object):
    """zlib's compressor at one level."""

    def __init__(self, level):
        self.level = level
        path = loaded_library('libz.so')
        self.identity = 'zlib:%s:%s:%d' % (zlib.ZLIB_VERSION, file_identity(path) if path else '',
                                           level)

    def compress(self, data):
        """A zlib stream of `data`."""
        return zlib.compress(data, self.level)


def compressors():
    """The (usual, strong) compressors of this machine."""
    try:
        return tuple(Libdeflate(level) for level in LIBDEFLATE_LEVELS)
    except (OSError, AttributeError):
        return Zlib(ZLIB_LEVEL), Zlib(ZLIB_LEVEL)
