// The record of an installed bundle on probation, "bundle-update-pending.json"
// in the data directory, and what each start of a bundle-managed agent does
// with it:
//
//   marker            at start                               later
//   absent            nothing
//   other version     "did not take": one rollback report,
//                     marker removed
//   this version      count the start; probation             commit after 60 s
//                                                            connected: R.previous
//                                                            and marker removed
//   this version,     exchange R.previous back into R, write
//   3 starts counted  "rollback-report.json", remove the
//                     marker; the run stops so the service
//                     starts the restored bundle
//
// The marker is written before the exchange and replaced atomically (a
// sibling ".tmp", then rename), so whatever point the process is killed at,
// the next start finds either no marker and the old bundle, or a marker and
// either bundle. Functions here block on small file operations; the agent
// calls them from one task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/core/result.h"
#include "packages/bundlecore/marker.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"

namespace calvex::bundleupdate {

// Starts of a new bundle that may pass without a commit before the previous
// bundle is put back.
inline constexpr int64_t kMaxUncommittedStarts = 3;
inline constexpr std::string_view kReasonDidNotTake = "bundle update did not take";
inline constexpr std::string_view kReasonNotCommitted =
    "bundle update not committed after 3 starts";
inline constexpr std::string_view kMsgDidNotTake =
    "bundle update did not take; reporting as rollback";
inline constexpr std::string_view kMsgRolledBack =
    "bundle update not committed after 3 starts; previous bundle restored";
inline constexpr std::string_view kMsgRollbackFailed =
    "bundle rollback failed; staying on probation";

enum class StartAction {
  kNone,        // no marker
  kProbation,   // start bundleCommitOnHealthy
  kDidNotTake,  // hand rollback to the hub link
  kRolledBack,  // the previous bundle is back: stop the run at once
};

struct StartOutcome {
  StartAction action = StartAction::kNone;
  std::optional<protocol::RollbackInfo> rollback;  // kDidNotTake only
};

// What this start of the agent of version running, in the bundle at
// bundleRoot, does with the marker (see the table above).
StartOutcome bundleStart(const std::string& dataDir, const std::string& bundleRoot,
                         const std::string& running, WallTime now, const telemetry::Logger& log);

}  // namespace calvex::bundleupdate
