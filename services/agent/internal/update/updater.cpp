#include "services/agent/internal/update/updater.h"

#include <cctype>
#include <chrono>

#include "packages/core/duration.h"
#include "packages/core/files.h"
#include "packages/crypto/sha256.h"
#include "packages/http/client.h"
#include "services/agent/internal/update/apply_lock.h"
#include "services/agent/internal/update/fsops.h"
#include "services/agent/internal/update/pending.h"
#include "services/agent/internal/update/version.h"

namespace calvex::update {

namespace {

// Ends a download once the cap is passed; the cut body then fails the digest.
const ErrorKind kBodyCut{"update: binary body cut at the size cap"};

constexpr size_t kMaxSelfCheckOutput = 64 << 10;
constexpr size_t kMaxMarkerBytes = 64 << 10;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int64_t unixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

std::string_view swapStepName(SwapStep s) {
  switch (s) {
    case SwapStep::kWriteNew: return "write-new";
    case SwapStep::kSelfCheck: return "self-check";
    case SwapStep::kBackup: return "backup";
    case SwapStep::kRefreshLastKnownGood: return "refresh-lkg";
    case SwapStep::kWriteMarker: return "write-marker";
    case SwapStep::kInstall: return "install";
    case SwapStep::kSyncDir: return "sync-dir";
    case SwapStep::kRollback: return "rollback";
    case SwapStep::kCleanup: return "cleanup";
  }
  return "?";
}

Result<Updater> NewUpdater(std::string_view publicKeyBase64, std::string currentVersion, std::string targetPath,
                           UpdaterOptions opts) {
  Updater u;
  if (!publicKeyBase64.empty()) {
    auto key = decodePublicKey(publicKeyBase64);
    if (!key) return fail(kErrInvalidPublicKey);
    u.pub_ = std::move(*key);
  }
  u.currentVersion_ = std::move(currentVersion);
  u.targetPath_ = std::move(targetPath);
  u.clock_ = opts.clock ? opts.clock : &realClock();
  u.http_ = opts.http ? opts.http : std::make_shared<http::Client>();
  if (!opts.selfCheck) {
    std::shared_ptr<process::CommandRunner> own;
    if (!opts.runner) own = std::make_shared<process::HostCommandRunner>(opts.environment, *u.clock_);
    process::CommandRunner* runner = opts.runner ? opts.runner : own.get();
    const Clock* clock = u.clock_;
    Duration limit = opts.selfCheckLimit;
    opts.selfCheck = [own, runner, clock, limit](const Context& ctx, const std::string& path,
                                                 const std::string& want) {
      return execSelfCheck(ctx, *runner, *clock, limit, path, want);
    };
  }
  u.opts_ = std::move(opts);
  return u;
}

Status Updater::step(SwapStep s) const {
  if (opts_.beforeStep) return opts_.beforeStep(s);
  return ok();
}

Result<bool> Updater::apply(const Context& ctx, bool directed, const Manifest& m, std::string_view target) {
  if (!Enabled()) return fail(kErrNoPublicKey);
  CALVEX_TRY(Verify(pub_, m));
  if (directed) {
    if (target.empty() || withoutLeadingV(m.Version) != withoutLeadingV(target)) {
      return fail(Error(kErrTargetMismatch, fmt::format("update: manifest version {:?} is not the requested {:?}",
                                                        m.Version, std::string(target))));
    }
    if (m.Version == currentVersion_) return false;
  } else if (compareVersions(m.Version, currentVersion_) <= 0) {
    return false;
  }
  // The marker and the lock live there; never in whatever the working
  // directory happens to be.
  if (opts_.dataDir.empty()) return fail(Error("update: no data directory configured"));
  auto lock = ApplyLock::acquire(opts_.dataDir);
  if (!lock) return fail(lock.error());
  auto bytes = download(ctx, m);
  if (!bytes) return fail(bytes.error());
  if (crypto::sha256Hex(*bytes) != m.SHA256) return fail(kErrSha256Mismatch);
  CALVEX_TRY(swap(ctx, *bytes, m.Version));
  return true;
}

Result<std::string> Updater::download(const Context& ctx, const Manifest& m) const {
  std::string body;
  const size_t cap = opts_.maxBinaryBytes;
  auto onHead = [](const http::Response& r) -> Status {
    if (r.status != 200) return fail(errorf("download: status {}", r.status));
    return ok();
  };
  auto onBody = [&](std::string_view piece) -> Status {
    size_t room = cap - body.size();
    body.append(piece.substr(0, std::min(room, piece.size())));
    if (piece.size() > room) return fail(kBodyCut);
    return ok();
  };
  auto resp = http_->Stream(ctx, http::Request::get(m.URL), onHead, onBody);
  if (!resp && !is(resp.error(), kBodyCut)) return fail(resp.error());
  return body;
}

Status Updater::swap(const Context& ctx, std::string_view bytes, const std::string& newVersion) {
  const std::string& t = targetPath_;
  const std::string fresh = t + std::string(kNewSuffix);
  const std::string bak = t + std::string(kBakSuffix);
  const std::string lkg = t + std::string(kLastKnownGoodSuffix);
  const std::string lkgTmp = t + std::string(kLastKnownGoodTmpSuffix);
  const std::string marker = pendingPath(opts_.dataDir);

  // The marker as it is now, to put back when the install does not happen.
  // A binary still on probation (a marker names it) is never made the
  // last-known-good one.
  std::optional<std::string> markerBefore;
  if (auto text = readFileLimited(marker, kMaxMarkerBytes)) markerBefore = std::move(*text);
  const bool currentProven = !ReadPending(opts_.dataDir).has_value();
  auto restoreMarker = [&] {
    if (markerBefore) {
      (void)writeFileAtomic(marker, *markerBefore, 0644, ".tmp");
    } else {
      (void)removeFile(marker);
    }
  };

  // 1. The new binary beside the old one.
  if (auto st = step(SwapStep::kWriteNew); !st) return fail(st.error().wrap("write new binary"));
  if (auto st = writeFileSynced(fresh, bytes, 0755); !st) return fail(st.error().wrap("write new binary"));

  // 2. Proven to start and to be the version the manifest promised, before
  // anything else changes.
  Status checked = step(SwapStep::kSelfCheck);
  if (checked) checked = opts_.selfCheck(ctx, fresh, newVersion);
  if (!checked) {
    (void)removeFile(fresh);
    return fail(checked.error().wrap("update rolled back after failed self-check"));
  }

  // 3. A second name for the current binary, the way back while installing.
  Status backed = step(SwapStep::kBackup);
  if (backed) backed = linkFile(t, bak);
  if (!backed) {
    (void)removeFile(bak);
    (void)removeFile(fresh);
    return fail(backed.error().wrap("backup current"));
  }

  // 4. A proven current binary becomes the last-known-good one now, so
  // that from here on the launcher always has one to go back to.
  if (currentProven && step(SwapStep::kRefreshLastKnownGood)) {
    if (linkFile(t, lkgTmp) && renameFile(lkgTmp, lkg)) (void)syncParentDir(lkg);
    // rename() leaves both names when they are already one file (T.lkg
    // made from this same binary by an update that did not finish).
    (void)removeFile(lkgTmp);
  }

  // 5. The marker goes down before the new binary is in place: a binary
  // that is installed is always one on probation.
  Status marked = step(SwapStep::kWriteMarker);
  if (marked) marked = WritePending(opts_.dataDir, newVersion, currentVersion_, unixSeconds(*clock_));
  if (!marked) {
    restoreMarker();
    (void)removeFile(bak);
    (void)removeFile(fresh);
    return fail(marked.error().wrap("write update-pending marker"));
  }

  // 6. One atomic replace.
  Status installed = step(SwapStep::kInstall);
  if (installed) installed = renameFile(fresh, t);
  if (!installed) {
    restoreMarker();
    (void)removeFile(bak);
    (void)removeFile(fresh);
    return fail(installed.error().wrap("install new"));
  }

  // 7. The rename must be on disk before the agent restarts onto it.
  Status synced = step(SwapStep::kSyncDir);
  if (synced) synced = syncParentDir(t);
  if (!synced) {
    Status back = step(SwapStep::kRollback);
    if (back) back = renameFile(bak, t);
    if (!back) {
      // T is the new binary, which passed its self-check, and the marker
      // names it: it runs on probation.
      return fail(synced.error().rewrap(fmt::format("install new failed and rollback failed: {} (rollback: {})",
                                                    synced.error().message(), back.error().message())));
    }
    restoreMarker();
    (void)syncParentDir(t);
    return fail(synced.error().wrap("install new"));
  }

  // 8. The backup is no longer needed.
  if (step(SwapStep::kCleanup)) (void)removeFile(bak);
  return ok();
}

bool reportsVersion(std::string_view output, std::string_view expectedVersion) {
  std::string_view want = withoutLeadingV(expectedVersion);
  if (want.empty()) return false;
  while (!output.empty()) {
    size_t start = 0;
    while (start < output.size() && std::isspace(static_cast<unsigned char>(output[start]))) ++start;
    size_t end = start;
    while (end < output.size() && !std::isspace(static_cast<unsigned char>(output[end]))) ++end;
    if (end > start && withoutLeadingV(output.substr(start, end - start)) == want) return true;
    output.remove_prefix(end);
  }
  return false;
}

Status execSelfCheck(const Context& ctx, process::CommandRunner& runner, const Clock& clock, Duration limit,
                     const std::string& path, const std::string& expectedVersion) {
  auto [checkCtx, cancel] = withTimeout(ctx, limit, clock);
  process::Command cmd;
  // A name with a slash is run as that file, never looked up on PATH.
  cmd.name = path.find('/') == std::string::npos ? "./" + path : path;
  cmd.args = {"version"};
  cmd.maxOutput = kMaxSelfCheckOutput;
  auto r = runner.run(checkCtx, cmd);
  if (!r) {
    if (is(r.error(), kErrDeadlineExceeded) && !ctx.done()) {
      return fail(r.error().rewrap(fmt::format("self-check exec: no answer within {}", formatDuration(limit))));
    }
    return fail(r.error().wrap("self-check exec"));
  }
  if (!r->status.success()) return fail(errorf("self-check exec: {}", r->status.describe()));
  if (!reportsVersion(r->out, expectedVersion)) {
    return fail(errorf("self-check: binary reported {:?}, expected {:?}", std::string(trimSpace(r->out)),
                       expectedVersion));
  }
  return ok();
}

}  // namespace calvex::update
