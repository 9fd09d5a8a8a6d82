/*
 * Runs the agent's bundle self-update as two blocking tasks built around an Updater. The update
 * loop resolves the bundle's platform, clears staging left by dead agents, then repeatedly waits
 * for a hub directive no later than the next due time and runs Updater::Check, either timed or
 * directed. An install calls stop and ends the loop. The commit task polls the hub link through
 * the Clock and makes exactly one Commit attempt once a single connection has lasted the probation
 * time.
 */
#include "services/agent/internal/bundleupdate/loop.h"

#include "packages/core/duration.h"
#include "packages/core/pathutil.h"
#include "packages/http/client.h"
#include "packages/process/command.h"
#include "services/agent/internal/bundleupdate/pending.h"
#include "packages/bundlecore/swapper.h"
#include "packages/core/version.h"

namespace calvex::bundleupdate {

void bundleUpdateLoop(const Context& ctx, const std::string& nodeID, Link& link,
                      const telemetry::Logger& log, const std::function<void()>& stop,
                      const DirectiveSource& directives, const config::Config& cfg,
                      const LoopDeps& deps) {
  // A version containing "dev" (for example "0.15.0-dev") or an unknown executable returns here,
  // before anything is logged or any platform is built.
  if (deps.version.find("dev") != std::string::npos || !deps.executable) return;
  process::HostCommandRunner tools(cfg.Env);  // used by the platform until the loop ends
  auto platform =
      deps.newPlatform ? deps.newPlatform(*deps.executable, log) : NewPlatform(*deps.executable, log, tools);
  if (!platform) {
    log.info(kMsgUnavailable, {{"reason", platform.error()}});
    return;
  }
  // The staging directories sit beside the bundle, so the bundle's parent directory is searched.
  removeDeadStaging(joinPath(platform->BundlePath, ".."), log);

  const Clock& clock = *deps.clock;
  // Copied before the platform is moved into the Updater below.
  const std::string root = platform->BundlePath;
  http::Options ownOptions;  // no overall time limit: the context bounds each request
  ownOptions.caFile = cfg.CAFile;
  http::Client ownClient(ownOptions);
  Updater updater(UpdaterOptions{.currentVersion = deps.version,
                                 .nodeID = nodeID,
                                 .dataDir = cfg.DataDir,
                                 .guiGrace = cfg.BundleGUIGrace,
                                 .drainWait = cfg.BundleDrainWait,
                                 .platform = std::move(*platform),
                                 .link = &link,
                                 .client = deps.client ? deps.client : &ownClient,
                                 .clock = deps.clock,
                                 .log = log});
  // A zero or negative configured interval falls back to kDefaultInterval (6 h).
  const Duration interval =
      cfg.UpdateInterval > Duration::zero() ? cfg.UpdateInterval : kDefaultInterval;
  log.info(kMsgEnabled, {{"bundle", root},
                         {"interval", formatDuration(interval)},
                         {"gui_grace", formatDuration(updater.options().guiGrace)}});

  // Whether the attempt ends the loop.
  auto installed = [&](const Result<bool>& r) {
    if (ctx.done()) return false;  // the run is ending; nothing to report
    if (!r) {
      log.warn(kMsgAttemptFailed, {{"err", r.error()}});
      return false;
    }
    // A successful attempt that installed nothing keeps the loop running.
    if (!*r) return false;
    log.info(kMsgStopping);
    stop();
    return true;
  };

  // The first check comes after min(interval, 5 min). A 2 min interval checks at 2 min, and a 6 h
  // interval checks at 5 min.
  SteadyTime due = clock.steadyNow() + std::min(interval, kFirstCheckCap);
  while (!ctx.done()) {
    // The directive wait ends at `due` at the latest, so the timer needs no separate sleep. The
    // derived context is released before the result is acted on.
    auto waiting = withDeadline(ctx, due, clock);
    auto directive = directives(waiting.ctx);
    waiting.cancel();
    if (ctx.done()) return;
    if (!directive) {
      // An empty result that came before `due` only re-waits, so the timed check runs only once
      // `due` has passed.
      if (clock.steadyNow() < due) continue;
      if (installed(updater.Check(ctx))) return;
      // Only timed checks move `due`; a directed check below leaves the timer's schedule
      // unchanged.
      due = clock.steadyNow() + interval;
      continue;
    }
    const std::string& target = directive->TargetVersion;
    // Only a downgrade-flagged directive older than the running version is dropped. Running 0.14.0
    // with target 0.13.0 and the flag set is ignored; without the flag, the loop checks.
    if (directive->AllowDowngrade && !target.empty() &&
        compareVersions(deps.version, target) > 0) {
      log.warn(kMsgDowngradeIgnored, {{"target", target}, {"running", deps.version}});
      continue;
    }
    if (installed(updater.Check(ctx, Attempt{.directed = true, .target = target}))) return;
  }
}

void bundleCommitOnHealthy(const Context& ctx, const std::string& dataDir,
                           const std::string& bundleRoot, const Link& link,
                           const telemetry::Logger& log, const Clock& clock) {
  for (;;) {
    // sleep returns false when ctx ends, which ends the task without committing.
    if (!clock.sleep(ctx, kCommitPoll)) return;
    auto [connected, since] = link.Connected();
    // `since` is when the current connection began, so a drop and reconnect restarts the 60 s
    // count.
    if (!connected || clock.now() - since < kProbation) continue;
    if (auto st = Commit(dataDir, bundleRoot); !st) {
      log.warn(kMsgCommitFailed, {{"err", st.error()}});
    } else {
      log.info(kMsgCommitted);
    }
    // The task ends after one Commit attempt, whether it succeeded or failed.
    return;
  }
}

}  // namespace calvex::bundleupdate
