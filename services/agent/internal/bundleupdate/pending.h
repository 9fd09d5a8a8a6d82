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
#include "packages/json/record.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"

namespace calvex::bundleupdate {

inline constexpr std::string_view kPendingFile = "bundle-update-pending.json";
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

struct Pending {
  std::string Version;          // the installed version
  std::string PreviousVersion;  // the version that installed it
  std::string PreviousPath;     // where the old bundle was set aside
  int64_t InstalledAt = 0;      // Unix seconds
  int64_t Starts = 0;           // starts of Version so far without a commit

  static auto jsonFields() {
    using json::field;
    return json::fields(
        field("version", &Pending::Version), field("previous_version", &Pending::PreviousVersion),
        field("previous_path", &Pending::PreviousPath),
        field("installed_at", &Pending::InstalledAt), field("starts", &Pending::Starts));
  }
  bool operator==(const Pending&) const = default;
};

// Writes the marker to "<file>.tmp" (0644), flushed, and renames it into place.
Status WritePending(const std::string& dataDir, const Pending& p);
// The marker; nullopt when it is missing or does not decode.
std::optional<Pending> ReadPending(const std::string& dataDir);
// Removes the marker; a missing one is fine.
void ClearPending(const std::string& dataDir);

// Commits the bundle on probation: removes the retained bundle, which must be
// exactly bundleRoot + ".previous" ("remove retained bundle: ..." on failure,
// the marker then stays), then the marker. A marker naming any other path
// removes nothing but the marker and says so in the error. No marker: nothing.
Status Commit(const std::string& dataDir, const std::string& bundleRoot);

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

// The owner's stored choice on installing updates automatically,
// "auto-install.json" in the data directory ({"automatic_install":false}):
// written by the tray app when the owner changes it and never reset by the
// updater. nullopt when none is stored (the bundle's default applies: on).
inline constexpr std::string_view kAutoInstallFile = "auto-install.json";
std::optional<bool> ReadAutoInstall(const std::string& dataDir);
Status WriteAutoInstall(const std::string& dataDir, bool automatic);

}  // namespace calvex::bundleupdate
