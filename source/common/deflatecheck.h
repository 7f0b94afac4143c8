// Whether zlib's inflate would accept a zlib stream, decided without
// producing its bytes. The first phase inflates with libdeflate, which is
// laxer than zlib in points no encoder produces; it takes libdeflate's
// result only for a stream this check passes, so that every stream zlib
// refuses is redone by zlib, which reports it.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace zot {

// True when zlib's inflate decodes `data` as exactly one whole zlib stream
// that uses every one of the `size` bytes: a valid header without a preset
// dictionary, deflate blocks that keep every rule zlib's inflate enforces,
// and the four bytes of the check value last. The check value itself is
// not computed: whoever inflates the stream compares it.
bool zlibWouldAccept(const unsigned char *data, size_t size);

// zlibWouldAccept() on a second thread, so that it runs while the caller
// inflates the same bytes: the walk takes about as long as the inflation.
// A small stream, or one where no thread can be started, is checked on the
// calling thread. The thread runs with every signal blocked, and is joined
// before passed() returns or the object goes.
class ConcurrentCheck {
 public:
  ConcurrentCheck(const unsigned char *data, size_t size);
  ~ConcurrentCheck();
  ConcurrentCheck(const ConcurrentCheck &) = delete;
  ConcurrentCheck &operator=(const ConcurrentCheck &) = delete;

  // The verdict, once the walk is done.
  bool passed();

 private:
  static void *run(void *self);
  const unsigned char *data_;
  size_t size_;
  bool passed_ = false;
  bool running_ = false;
  pthread_t thread_{};
};

}  // namespace zot
