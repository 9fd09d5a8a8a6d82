#include "services/agent/internal/bundleupdate/pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/bundlecore/platform.h"
#include "packages/bundlecore/swapper.h"
#include "services/agent/internal/update/rollback_report.h"

namespace calvex::bundleupdate {

namespace fs = std::filesystem;

namespace {

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Puts the bundle at R.previous back at R (the failed one lands at
// R.previous) and leaves the report the next start sends to the hub.
Status rollBack(const std::string& dataDir, const std::string& root, const Pending& p,
                WallTime now) {
  const std::string previous = cleanPath(root) + std::string(kPreviousSuffix);
  if (p.PreviousPath != previous) {
    return fail(
        errorf("marker names {:?} as the retained bundle, not {:?}", p.PreviousPath, previous));
  }
  if (!isDirectory(previous)) return fail(errorf("no retained bundle at {}", previous));
  CALVEX_TRY(exchangePaths(previous, root));
  (void)flushDir(joinPath(previous, ".."));
  // After the exchange: a start that finds the marker now runs the old
  // version and reports "did not take", so the report is written first and
  // the marker removed last.
  update::RollbackReport report{p.Version, p.PreviousVersion, std::string(kReasonNotCommitted),
                                unixSeconds(now)};
  if (auto st = writeFileAtomic(joinPath(dataDir, update::kRollbackReportFile),
                                json::encode(report), 0644);
      !st) {
    return fail(st.error().wrap("write rollback report"));
  }
  ClearPending(dataDir);
  return ok();
}

}  // namespace

StartOutcome bundleStart(const std::string& dataDir, const std::string& bundleRoot,
                         const std::string& running, WallTime now, const telemetry::Logger& log) {
  auto p = ReadPending(dataDir);
  if (!p) return {};
  if (p->Version != running) {
    log.warn(kMsgDidNotTake, {{"target", p->Version}, {"running", running}});
    ClearPending(dataDir);
    return {StartAction::kDidNotTake,
            protocol::RollbackInfo{p->Version, running, std::string(kReasonDidNotTake),
                                   unixSeconds(now)}};
  }
  if (p->Starts >= kMaxUncommittedStarts) {
    if (auto st = rollBack(dataDir, bundleRoot, *p, now); !st) {
      log.warn(kMsgRollbackFailed, {{"err", st.error()}});
    } else {
      log.warn(kMsgRolledBack, {{"from", p->Version}, {"to", p->PreviousVersion}});
      return {StartAction::kRolledBack, std::nullopt};
    }
  }
  ++p->Starts;
  if (auto st = WritePending(dataDir, *p); !st)
    log.warn("could not count the start in the bundle-update marker", {{"err", st.error()}});
  return {StartAction::kProbation, std::nullopt};
}

}  // namespace calvex::bundleupdate
