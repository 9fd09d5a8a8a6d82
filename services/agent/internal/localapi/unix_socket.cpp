/*
 * Connects to unix-domain stream sockets without waiting past a bound. unixAddress builds the
 * address. dialUnix and socketAnswers both open a non-blocking socket through newUnixSocket and,
 * when connect reports EINPROGRESS, let finishConnect poll for writability and read SO_ERROR.
 * dialUnix retries on a full listen queue, sleeping on the given clock, and turns a missed
 * deadline into kErrTimeout. socketAnswers tries once and reduces every outcome to yes or no.
 */
#include "services/agent/internal/localapi/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "services/agent/internal/localapi/socket_sys.h"

namespace calvex::localapi {
namespace {

// How often a full listen queue is tried again.
constexpr Duration kFullQueueRetry = std::chrono::milliseconds(10);

// Rounds up, so 0.4 ms left waits 1 ms instead of none. A zero or negative remainder becomes 0, an
// immediate check, and the cap keeps the count inside int.
int pollMs(Duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

// Waits for an in-progress connect to finish within left: 0 when connected,
// ETIMEDOUT when it did not finish, or the connect's errno.
int finishConnect(int fd, Duration left) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, pollMs(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability alone is not success: SO_ERROR holds the connect's outcome, which is 0 when it
    // connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  // The >= leaves room for the terminating NUL, since addr was zeroed. With Linux's 108-byte
  // sun_path, a 107-character path fits and a 108-character one is refused.
  if (path.size() >= sizeof(addr.sun_path)) return fail(Error("socket path too long"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<int> dialUnix(const std::string& path, SteadyTime deadline, const Clock& clock) {
  auto addr = unixAddress(path);
  if (!addr) return fail(addr.error());
  for (;;) {
    int fd = newUnixSocket();
    if (fd < 0) return fail(errnoError(errno, "socket"));
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) err = errno;
    if (err == EINPROGRESS) err = finishConnect(fd, deadline - clock.steadyNow());
    if (err == 0) return fd;
    ::close(fd);
    // The failed socket was closed above, so each retry starts over with a new socket and a new
    // connect.
    if (err == EAGAIN) {
      // The listener's queue is full: it may still take us before the deadline.
      Duration left = deadline - clock.steadyNow();
      if (left > Duration::zero() && clock.sleep(Context(), std::min(left, kFullQueueRetry))) continue;
      err = ETIMEDOUT;
    }
    if (err == ETIMEDOUT) return fail(Error(kErrTimeout, "connect: i/o timeout"));
    return fail(errnoError(err, "connect"));
  }
}

bool socketAnswers(const std::string& path, Duration limit) {
  auto addr = unixAddress(path);
  if (!addr) return false;
  int fd = newUnixSocket();
  if (fd < 0) return false;
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) err = errno;
  if (err == EINPROGRESS) err = finishConnect(fd, limit);
  ::close(fd);
  return err == 0;
}

}  // namespace calvex::localapi
