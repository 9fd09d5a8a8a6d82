#include "packages/core/wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace calvex {

Result<Wakeup> Wakeup::openPipe() {
  // No pipe2 everywhere: flags are set right after, before the pipe can be
  // handed to anything else.
  int fds[2];
  if (::pipe(fds) != 0) return fail(errnoError(errno, "wakeup pipe"));
  for (int fd : fds) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return fail(errnoError(e, "wakeup pipe"));
    }
  }
  return Wakeup(fds[0], fds[1]);
}

Wakeup::Wakeup(Wakeup&& o) noexcept
    : readFd_(std::exchange(o.readFd_, -1)), writeFd_(std::exchange(o.writeFd_, -1)) {}

Wakeup& Wakeup::operator=(Wakeup&& o) noexcept {
  if (this != &o) {
    reset();
    readFd_ = std::exchange(o.readFd_, -1);
    writeFd_ = std::exchange(o.writeFd_, -1);
  }
  return *this;
}

Wakeup::~Wakeup() { reset(); }

void Wakeup::reset() {
  if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
  if (readFd_ >= 0) ::close(readFd_);
  readFd_ = writeFd_ = -1;
}

void Wakeup::signal() const {
  // Eight bytes: the one size an eventfd takes. A full pipe is readable
  // already, so a failed write loses nothing.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(writeFd_, &one, sizeof one);
}

void Wakeup::drain() const {
  char buf[256];
  while (::read(readFd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace calvex
