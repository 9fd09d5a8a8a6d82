/*
 * Reads the pending marker and starts the update tasks for an agent inside a bundle. The
 * constructor acts on bundleStart's outcome first, then starts the update loop. The loop and, on
 * probation, the commit check each run on a thread that reads view_ through this, which forwards
 * to the HubLink. The destructor joins both threads, so the object must live until they finish.
 */
#include "services/agent/cmd/agent/bundle_update_run.h"

#include "services/agent/cmd/agent/self_update_run.h"
#include "services/agent/internal/bundleupdate/loop.h"
#include "services/agent/internal/bundleupdate/pending.h"
#include "services/agent/internal/service/service.h"

namespace calvex::agent {

BundleUpdateTasks::BundleUpdateTasks(const Context& ctx, const config::Config& cfg,
                                     const telemetry::Logger& log, const std::string& nodeID, std::function<void()> stop,
                                     update::UpdateChannel& updates, HubLink& link)
    : runner_(cfg.Env), view_(link) {
  update::SelfUpdateEnv env = selfUpdateEnv(cfg, log);
  // Returning here starts no thread, so the destructor has nothing to join.
  if (!service::isBundled(env.managedEnv, env.executable)) return;

  // The marker is read at every start, whether or not the loop can run.
  if (env.executable) {
    // When no platform can be made for the executable, the marker is left unread and the loop
    // below still starts.
    if (auto platform = bundleupdate::NewPlatform(*env.executable, log, runner_)) {
      const std::string root = platform->BundlePath;
      auto outcome = bundleupdate::bundleStart(cfg.DataDir, root, env.version, realClock().now(), log);
      switch (outcome.action) {
        case bundleupdate::StartAction::kNone:
          break;
        case bundleupdate::StartAction::kDidNotTake:
          link.SetPendingRollback(std::move(*outcome.rollback));
          break;
        case bundleupdate::StartAction::kProbation:
          // The thread captures this to reach view_; joining it in the destructor keeps view_
          // alive for as long as it runs.
          commit_ = std::thread([this, ctx, dataDir = cfg.DataDir, root, log] {
            bundleupdate::bundleCommitOnHealthy(ctx, dataDir, root, view_, log);
          });
          break;
        case bundleupdate::StartAction::kRolledBack:
          // The bundle at the root is the previous one again: this program
          // is the failed one and must not go on.
          stop();
          // Returning before the loop starts leaves loop_ unjoinable, so only commit_ can need a
          // join.
          return;
      }
    }
  }

  bundleupdate::LoopDeps deps;
  deps.executable = env.executable;
  deps.version = env.version;
  // cfg, log, nodeID and deps are copied into the thread, but updates is held by reference and
  // must outlive it.
  loop_ = std::thread([this, ctx, cfg, log, nodeID, deps, stop = std::move(stop), &updates] {
    bundleupdate::bundleUpdateLoop(
        ctx, nodeID, view_, log, stop,
        [&updates](const Context& c) { return updates.take(c); }, cfg, deps);
  });
}

BundleUpdateTasks::~BundleUpdateTasks() {
  if (loop_.joinable()) loop_.join();
  if (commit_.joinable()) commit_.join();
}

}  // namespace calvex::agent
