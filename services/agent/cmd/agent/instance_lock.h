// One `agent run` per data directory. Two agents on one directory would
// take the node's hub connection from each other and reap each other's
// inference servers; the second one refuses to start instead.
//
// The guard is an exclusive lock (flock) on the file "agent.lock" in the
// data directory, held for the life of the run. The kernel drops it when
// the holder exits, however it ends, so a killed agent leaves nothing to
// clean up. The file holds the holder's process id, for the message that
// names it. The descriptor is closed on exec: an inference server that
// outlives the agent must not keep the directory locked.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::agent {

inline constexpr std::string_view kLockFileName = "agent.lock";

class InstanceLock {
 public:
  // Takes the lock on dataDir (which must exist) without waiting. When
  // another process holds it: "another agent is already running on data
  // directory <dir> (pid <pid>)".
  static Result<InstanceLock> acquire(const std::string& dataDir);

  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();  // releases the lock

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace calvex::agent
