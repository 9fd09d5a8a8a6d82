#include "services/agent/cmd/agent/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "packages/core/pathutil.h"

namespace calvex::agent {
namespace {

// The holder's pid as its file says, or "unknown" while it has not written
// it yet (or wrote something else).
std::string holderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid.push_back(buf[i]);
  return pid.empty() ? "unknown" : pid;
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::string& dataDir) {
  std::string path = joinPath(dataDir, kLockFileName);
  // O_NOFOLLOW|O_NONBLOCK: a symbolic link or a FIFO put in its place gives
  // an error instead of a lock elsewhere or a hang.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail(errnoError(errno, "lock data directory: open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errorf("lock data directory: open {}: not a regular file", path));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      std::string pid = holderPid(fd);
      ::close(fd);
      return fail(errorf("another agent is already running on data directory {} (pid {})", dataDir, pid));
    }
    ::close(fd);
    return fail(errnoError(e, "lock data directory: flock " + path));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // The pid only serves the message of a second agent; failing to write it
  // does not stop this one.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace calvex::agent
