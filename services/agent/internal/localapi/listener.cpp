#include "services/agent/internal/localapi/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "services/agent/internal/localapi/socket_sys.h"
#include "services/agent/internal/localapi/unix_socket.h"

namespace calvex::localapi {

bool temporaryAcceptError(int err) {
  switch (err) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return false;  // the listener itself is broken
    default:
      // Out of descriptors (EMFILE, ENFILE), buffers or memory, a queued
      // client that went away (ECONNABORTED, EPROTO), a signal: all pass.
      return true;
  }
}

Result<Listener> Listener::open(const std::string& path) {
  auto what = [&](std::string_view why) { return errorf("listen unix {}: {}", path, why); };
  auto addr = unixAddress(path);
  if (!addr) return fail(what(addr.error().message()));
  // A file left by an agent that is gone is replaced; a socket that still
  // answers belongs to a running agent whose API must stay reachable.
  if (socketAnswers(path, kAnswerCheckLimit)) return fail(what("a running agent is already serving this socket"));
  ::unlink(path.c_str());

  int fd = newUnixSocket();
  if (fd < 0) return fail(errnoError(errno, fmt::format("listen unix {}: socket", path)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, fmt::format("listen unix {}", path)));
  }
  (void)::chmod(path.c_str(), 0600);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st = {};
  return Listener(path, fd, st.st_dev, st.st_ino);
}

Listener::Listener(Listener&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), dev_(o.dev_), ino_(o.ino_) {}

Listener::~Listener() { close(); }

Listener::Accepted Listener::accept() {
  int fd = acceptConnection(fd_);
  if (fd >= 0) return {Accepted::kConnection, fd, {}};
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return {};
  Accepted a{temporaryAcceptError(e) ? Accepted::kTemporary : Accepted::kFatal, -1,
             errnoError(e, fmt::format("accept unix {}", path_))};
  return a;
}

void Listener::close() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  // Only our own file: a later agent may have put its socket there.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

}  // namespace calvex::localapi
