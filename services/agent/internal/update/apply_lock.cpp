/*
 * Takes the per-data-directory update lock by creating the directory and lock file, then trying a
 * non-blocking exclusive flock, retrying only on EINTR. A held lock becomes kErrUpdateInProgress.
 * On success the open descriptor moves into ApplyLock, whose destructor closes it and so releases
 * the lock.
 */
#include "services/agent/internal/update/apply_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"

namespace calvex::update {

Result<ApplyLock> ApplyLock::acquire(const std::string& dataDir) {
  CALVEX_TRY(makeDirs(dataDir, 0700));
  std::string path = joinPath(dataDir, kApplyLockFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError(errno, "open " + path));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return fail(kErrUpdateInProgress);
    return fail(errnoError(e, "lock " + path));
  }
  return ApplyLock(fd);
}

ApplyLock::~ApplyLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace calvex::update
