// Whether zlib's inflate would accept a zlib stream, decided without
// producing its bytes. The first phase inflates with libdeflate, which is
// laxer than zlib in points no encoder produces; it takes libdeflate's
// result only for a stream this check passes, so that every stream zlib
// refuses is redone by zlib, which reports it.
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
