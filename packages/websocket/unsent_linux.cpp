/*
 * On Linux, reads the socket's unacknowledged send-queue byte count via SIOCOUTQ; failure or a
 * negative count gives nullopt.
 */
#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "packages/websocket/unsent.h"

namespace calvex::websocket {

std::optional<std::size_t> unsentBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

}  // namespace calvex::websocket
#endif
