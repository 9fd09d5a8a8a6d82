// One update at a time per data directory: `agent update` and the running
// agent's update loop (and its commit) share the ".new", ".bak" and
// ".lkg.tmp" files beside the executable and the pending marker, so each
// holds this lock for the whole of its work.
//
// The lock is an exclusive flock on "update.lock" in the data directory. The
// kernel drops it when the holder exits, however it ends. The descriptor is
// closed on exec, so a self-check child never holds it.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::update {

inline constexpr std::string_view kApplyLockFile = "update.lock";
inline const ErrorKind kErrUpdateInProgress{"update: another update is in progress"};

class ApplyLock {
 public:
  // Takes the lock without waiting, creating the data directory (0700) when
  // missing; kErrUpdateInProgress while another holder has it.
  static Result<ApplyLock> acquire(const std::string& dataDir);

  ApplyLock(ApplyLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ApplyLock& operator=(ApplyLock&&) = delete;
  ApplyLock(const ApplyLock&) = delete;
  ~ApplyLock();

 private:
  explicit ApplyLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace calvex::update
