#if defined(__linux__)
#include <sys/socket.h>

#include "services/agent/internal/localapi/socket_sys.h"

namespace calvex::localapi {

// The flags go with the call, so no child started meanwhile inherits the
// descriptor.
int newUnixSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }
int acceptConnection(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

}  // namespace calvex::localapi
#endif
