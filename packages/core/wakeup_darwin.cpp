#if !defined(__linux__)
#include "packages/core/wakeup.h"

namespace calvex {

// macOS has no eventfd; the pipe serves.
Result<Wakeup> Wakeup::open() { return openPipe(); }

}  // namespace calvex
#endif
