#include "services/agent/internal/runtime/children/supervisor.h"

namespace calvex::runtime {

void superviseServer(const Context& ctx, const std::shared_ptr<LlamaServer>& server, const SupervisorHooks& hooks,
                     const PidRegistry& pids, const telemetry::Logger& log, const Clock& clock) {
  const pid_t pid = server->cmd.pid();
  auto status = server->cmd.wait();
  server->done.raise();
  pids.forget(pid);
  if (hooks.removeIfCurrent) hooks.removeIfCurrent(server);
  if (server->stopping) return;

  const std::string& id = server->id;
  log.warn("llama-server exited unexpectedly; respawning",
           {{"model", id}, {"err", status ? status->describe() : status.error().message()}});
  for (int attempt = 1; attempt <= kRespawnAttempts; ++attempt) {
    if (!clock.sleep(ctx, attempt * kRespawnStep)) return;
    auto r = hooks.load(ctx, id);
    if (r) {
      log.info("engine respawned", {{"model", id}, {"attempt", attempt}});
      return;
    }
    if (ctx.done()) return;
    log.warn("engine respawn failed", {{"model", id}, {"attempt", attempt}, {"err", r.error()}});
  }
  log.error("engine respawn gave up — model unloaded until next hub request", {{"model", id}});
}

}  // namespace calvex::runtime
