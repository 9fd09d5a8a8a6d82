#include "services/agent/internal/bundleupdate/updater.h"

#include "packages/core/pathutil.h"
#include "packages/http/client.h"
#include "packages/bundlecore/appcast.h"
#include "services/agent/internal/bundleupdate/pending.h"
#include "packages/bundlecore/swapper.h"
#include "packages/core/version.h"

namespace calvex::bundleupdate {

namespace {

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Updater::Updater(UpdaterOptions opts) : opts_(std::move(opts)) {
  if (opts_.guiGrace <= Duration::zero()) opts_.guiGrace = kDefaultGUIGrace;
  if (opts_.drainWait <= Duration::zero()) opts_.drainWait = kDefaultDrainWait;
  if (opts_.pollStep <= Duration::zero()) opts_.pollStep = kPollStep;
}

Result<std::string> Updater::fetch(const Context& ctx, const std::string& url, size_t cap) {
  std::string body;
  auto onHead = [&](const http::Response& r) -> Status {
    if (r.status != 200) return fail(errorf("{}: status {}", http::redactURL(url), r.status));
    return ok();
  };
  auto onBody = [&](std::string_view piece) -> Status {
    if (piece.size() > cap - body.size()) {
      return fail(errorf("{}: body larger than {} bytes", http::redactURL(url), cap));
    }
    body.append(piece);
    return ok();
  };
  auto resp = opts_.client->Stream(ctx, http::Request::get(url), onHead, onBody);
  if (!resp) return fail(resp.error());
  // Without a head callback call (no answer at all) the status still decides.
  if (resp->status != 200) return fail(errorf("{}: status {}", http::redactURL(url), resp->status));
  return body;
}

bool Updater::guiAbsentFor(const Context& ctx) {
  const Clock& clock = *opts_.clock;
  const SteadyTime start = clock.steadyNow();
  for (;;) {
    if (opts_.platform.GUIRunning(ctx)) return false;
    if (clock.steadyNow() - start >= opts_.guiGrace) return true;
    if (!clock.sleep(ctx, opts_.pollStep)) return false;
  }
}

bool Updater::drained(const Context& ctx) {
  const Clock& clock = *opts_.clock;
  const SteadyTime start = clock.steadyNow();
  for (;;) {
    if (opts_.link->Inflight() == 0) return true;
    if (clock.steadyNow() - start >= opts_.drainWait) return false;
    if (!clock.sleep(ctx, opts_.pollStep)) return false;
  }
}

Result<bool> Updater::Check(const Context& ctx, const Attempt& attempt) {
  const Platform& pf = opts_.platform;
  const telemetry::Logger& log = opts_.log;
  if (pf.GUIRunning(ctx)) return false;
  // A bundle on probation keeps its retained predecessor until it is
  // committed; a second swap would delete the only way back.
  if (auto pending = ReadPending(opts_.dataDir)) {
    log.info(kMsgAwaitingCommit, {{"version", pending->Version}});
    return false;
  }
  if (ReadAutoInstall(opts_.dataDir) == false) {
    log.info(kMsgOwnerOptedOut);
    return false;
  }

  auto feed = pf.FeedInfo(ctx);
  if (!feed) return fail(feed.error().wrap("bundle feed info"));
  auto body = fetch(ctx, feed->URL, kAppcastMaxBytes);
  if (!body) return fail(body.error().wrap("appcast"));
  auto items = ParseAppcast(*body);
  if (!items) return fail(items.error());
  auto item = SelectItem(*items, opts_.currentVersion);
  if (!item) return false;
  if (!isVersionToken(item->Version)) {
    return fail(errorf("appcast item version {:?} is not a release version", item->Version));
  }
  // Only a newer release, unless the hub directs exactly this version.
  if (compareVersions(item->Version, opts_.currentVersion) <= 0 &&
      !(attempt.directed && item->Version == attempt.target)) {
    return false;
  }
  if (!attempt.directed && !InPhase(opts_.nodeID, opts_.clock->now(), *item)) {
    log.info(kMsgOutOfPhase, {{"version", item->Version}});
    return false;
  }
  if (!guiAbsentFor(ctx)) {
    if (ctx.done()) return fail(ctx.err());
    log.info(kMsgGUIDuringGrace);
    return false;
  }

  auto archive = fetch(ctx, item->URL, kArchiveMaxBytes);
  if (!archive) return fail(archive.error().wrap("archive download"));
  if (item->Length > 0 && static_cast<int64_t>(archive->size()) != item->Length) {
    return fail(errorf("bundleupdate: archive length {} != appcast length {}", archive->size(),
                       item->Length));
  }
  CALVEX_TRY(VerifyArchive(feed->PublicKey, *archive, item->EdSignature, pf.keyEntry));

  Swapper& sw = *pf.swapper;
  auto staged = sw.Stage(ctx, *archive, item->Version);
  if (!staged) return fail(staged.error().wrap("stage"));
  *archive = std::string();  // up to 1 GiB no longer needed

  // No new jobs from here on; whatever ends the attempt before the swap
  // takes them again.
  opts_.link->pauseContribution();
  auto abandon = [&](std::string_view msg) {
    sw.Abort(*staged);
    opts_.link->resumeContribution();
    log.info(msg);
  };
  if (!drained(ctx)) {
    if (ctx.done()) {
      sw.Abort(*staged);
      opts_.link->resumeContribution();
      return fail(ctx.err());
    }
    abandon(kMsgNotDrained);
    return false;
  }
  // The tray app's updater takes the same lock around its own check and
  // exchange: held, the tray check below cannot be overtaken by it.
  std::string lockPath = joinPath(joinPath(pf.BundlePath, ".."), kLockFileName);
  auto lock = BundleLock::tryTake(lockPath);
  if (!lock) {
    sw.Abort(*staged);
    opts_.link->resumeContribution();
    return fail(lock.error().wrap("update lock"));
  }
  if (!*lock) {
    abandon(kMsgLockHeld);
    return false;
  }
  if (pf.GUIRunning(ctx)) {
    abandon(kMsgGUIMidUpdate);
    return false;
  }

  // The marker goes first: killed between it and the exchange, the next
  // start runs the old bundle and reports that the update did not take.
  Pending marker{item->Version, opts_.currentVersion,
                 cleanPath(pf.BundlePath) + std::string(kPreviousSuffix),
                 unixSeconds(opts_.clock->now()), 0};
  bool marked = true;
  if (auto st = WritePending(opts_.dataDir, marker); !st) {
    marked = false;
    log.warn(kMsgMarkerFailed, {{"err", st.error()}});
  }
  auto previous = sw.Swap(*staged);
  if (!previous) {
    if (marked) ClearPending(opts_.dataDir);
    sw.Abort(*staged);
    opts_.link->resumeContribution();
    return fail(previous.error().wrap("swap"));
  }
  if (marked && *previous != marker.PreviousPath) {
    marker.PreviousPath = *previous;
    if (auto st = WritePending(opts_.dataDir, marker); !st)
      log.warn(kMsgMarkerFailed, {{"err", st.error()}});
  }
  log.info(kMsgInstalled, {{"version", item->Version}, {"previous", opts_.currentVersion}});
  return true;
}

}  // namespace calvex::bundleupdate
