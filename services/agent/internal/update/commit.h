// Ending probation: once the binary on probation has proven itself (a hub
// connection held long enough), it becomes the last-known-good copy and the
// pending marker goes.
#pragma once

#include <string>

#include "packages/core/result.h"

namespace calvex::update {

// Commits the pending update of runningVersion: copies the executable to
// executable + ".lkg" (through ".lkg.tmp", flushed and renamed into place),
// then removes the marker. True when it committed; false, changing nothing,
// when no update is pending or the marker names another version (an update
// installed beside the running agent, which is not proven by this one
// running). A failed copy is "refresh last-known-good: %w" and the marker
// stays. Takes the apply lock: kErrUpdateInProgress while an update runs.
Result<bool> Commit(const std::string& dataDir, const std::string& executable, const std::string& runningVersion);

}  // namespace calvex::update
