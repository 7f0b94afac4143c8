// A model of zlib's inflate rules: whether zlib would accept a zlib
// stream, decided without producing its bytes. The first phase inflates
// with libdeflate, which is laxer than zlib in points no encoder produces
// (docs/performance.md lists them); the tests and the package fuzzer use this model
// to tell that every stream on which the two differ is one zlib refuses for
// its structure, though its check value is right.
#pragma once

#include <cstddef>

namespace zot {

// True when zlib's inflate decodes `data` as exactly one whole zlib stream
// that uses every one of the `size` bytes: a valid header without a preset
// dictionary, deflate blocks that keep every rule zlib's inflate enforces,
// and the four bytes of the check value last. The check value itself is
// not computed: whoever inflates the stream compares it.
bool zlibWouldAccept(const unsigned char *data, size_t size);

}  // namespace zot
