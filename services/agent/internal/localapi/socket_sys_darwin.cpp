#if !defined(__linux__)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "services/agent/internal/localapi/socket_sys.h"

namespace calvex::localapi {
namespace {

// macOS has no flags on socket() or accept(): set them at once after.
int withFlags(int fd) {
  if (fd < 0) return fd;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return fd;
}

}  // namespace

int newUnixSocket() { return withFlags(::socket(AF_UNIX, SOCK_STREAM, 0)); }
int acceptConnection(int listenFd) { return withFlags(::accept(listenFd, nullptr, nullptr)); }

}  // namespace calvex::localapi
#endif
