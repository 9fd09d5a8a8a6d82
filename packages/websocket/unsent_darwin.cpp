#if !defined(__linux__)
#include <sys/socket.h>

#include "packages/websocket/unsent.h"

namespace calvex::websocket {

std::optional<std::size_t> unsentBytes(int fd) {
#if defined(SO_NWRITE)
  int n = 0;
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) != 0 || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
#else
  (void)fd;
  return std::nullopt;  // no direct sends: every message goes through the queue
#endif
}

}  // namespace calvex::websocket
#endif
