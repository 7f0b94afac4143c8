// The staging directory's internal interface: the launcher's own calls,
// which work on buffers of their real size rather than the sizes the
// exported functions promise their callers.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "zot.h"

namespace zot {

// The mode of the run directory and of everything written into it: its
// owner's alone, whatever the umask.
constexpr mode_t kPrivate = 0700;

// getTempPath for a buffer of `size` bytes.
int makeTempDir(char *buff, size_t size);

}  // namespace zot
