/*
 * Commits a pending update under the apply lock. Only when the pending marker names the running
 * version, compared without a leading "v" (so "v1.4" matches "1.4"), does it copy the executable
 * to the last-known-good path through a temporary file and then clear the marker. A marker that is
 * missing, cannot be read or names another version returns false and touches nothing.
 */
#include "services/agent/internal/update/commit.h"

#include "services/agent/internal/update/apply_lock.h"
#include "services/agent/internal/update/fsops.h"
#include "services/agent/internal/update/pending.h"
#include "services/agent/internal/update/updater.h"
#include "services/agent/internal/update/version.h"

namespace calvex::update {

Result<bool> Commit(const std::string& dataDir, const std::string& executable, const std::string& runningVersion) {
  auto lock = ApplyLock::acquire(dataDir);
  if (!lock) return fail(lock.error());
  auto p = ReadPending(dataDir);
  // A failed ReadPending is treated like no marker at all, so its error is not passed on.
  if (!p || withoutLeadingV(p->Version) != withoutLeadingV(runningVersion)) return false;
  std::string lkg = executable + std::string(kLastKnownGoodSuffix);
  if (auto st = replaceFileWithCopy(executable, lkg, executable + std::string(kLastKnownGoodTmpSuffix), 0755); !st) {
    return fail(st.error().wrap("refresh last-known-good"));
  }
  if (auto st = ClearPending(dataDir); !st) return fail(st.error().wrap("clear update-pending marker"));
  return true;
}

}  // namespace calvex::update
