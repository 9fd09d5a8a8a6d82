/*
 * Opens one non-blocking, close-on-exec eventfd that serves as both the read and the write end.
 */
#if defined(__linux__)
#include <sys/eventfd.h>

#include <cerrno>

#include "packages/core/wakeup.h"

namespace calvex {

Result<Wakeup> Wakeup::open() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(errnoError(errno, "wakeup eventfd"));
  return Wakeup(fd, fd);
}

}  // namespace calvex
#endif
