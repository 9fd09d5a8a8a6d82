/*
 * Gathers this process's version, executable path and environment for the update machinery. Unless
 * the agent is bundled, it runs the self-update loop and the commit-on-healthy watcher on two
 * threads. Both threads share view_, which forwards the hub link's connection state and in-flight
 * count and can pause contribution. The destructor only joins, so the run's context must already
 * have ended.
 */
#include "services/agent/cmd/agent/self_update_run.h"

#include "packages/process/process.h"
#include "services/agent/cmd/agent/cli.h"
#include "services/agent/internal/service/service.h"

namespace calvex::agent {

namespace {
// The pause lasts past the drain limit, so a stop that never comes does not
// leave the node paused for good.
constexpr Duration kUpdatePause = update::kDrainLimit + std::chrono::minutes(2);
}  // namespace

update::SelfUpdateEnv selfUpdateEnv(const config::Config& cfg, const telemetry::Logger& log) {
  update::SelfUpdateEnv env;
  env.version = std::string(kVersion);
  if (auto exe = process::executablePath()) env.executable = *exe;
  env.managedEnv = cfg.Env.get("CALVEX_MANAGED");
  env.updater.environment = cfg.Env;
  env.log = log;
  return env;
}

void SelfUpdateTasks::LinkView::PauseContribution() {
  // The pause runs from now plus kUpdatePause, as whole seconds since the epoch, the form
  // SetContribution takes.
  auto until = std::chrono::duration_cast<std::chrono::seconds>(
      (realClock().now() + kUpdatePause).time_since_epoch());
  // Passes the configured enabled flag back, so only the pause changes.
  link_.SetContribution(enabled_, until.count());
}

SelfUpdateTasks::SelfUpdateTasks(const Context& ctx, const config::Config& cfg, const telemetry::Logger& log,
                                 std::function<void()> stop, update::UpdateChannel& updates, HubLink& link)
    : view_(link, cfg) {
  update::SelfUpdateEnv env = selfUpdateEnv(cfg, log);
  // Returning here leaves both threads unjoinable, so the destructor joins nothing.
  if (service::isBundled(env.managedEnv, env.executable)) return;
  // view_ is built in the initializer list before either thread can use it through this.
  loop_ = std::thread([this, ctx, cfg, env, stop = std::move(stop), &updates] {
    update::selfUpdateLoop(ctx, cfg, env, stop, updates, &view_);
  });
  commit_ = std::thread([this, ctx, dataDir = cfg.DataDir, env] {
    update::commitOnHealthy(ctx, dataDir, env, view_);
  });
}

SelfUpdateTasks::~SelfUpdateTasks() {
  if (loop_.joinable()) loop_.join();
  if (commit_.joinable()) commit_.join();
}

}  // namespace calvex::agent
