#include "packages/net/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace calvex::net {

Result<int> freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError(errno, "listen tcp 127.0.0.1:0"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The lambda lets every failing call share the single close() below.
  Result<int> port = [&]() -> Result<int> {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return fail(errnoError(errno, "listen tcp 127.0.0.1:0"));
    }
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  ::close(fd);
  return port;
}

}  // namespace calvex::net
