/*
 * Builds the process's Manager from the configuration, and stops the built-in engine's children on
 * Close. NewManager makes a logger at the configured level and hands off to newManager, which
 * picks the echo engine or buildBuiltin.
 */
#include "services/agent/internal/runtime/manager.h"

#include "services/agent/internal/runtime/echo.h"
#include "services/agent/internal/runtime/builtin.h"

namespace calvex::runtime {

void Manager::Close() {
  // Only an engine named "builtin" is asked for its Closer capability; any other engine, or no
  // engine, makes Close a no-op.
  if (!engine_ || engine_->Name() != "builtin") return;
  if (auto* c = capabilityOf<Closer>(*engine_)) c->Close();
}

std::shared_ptr<Engine> buildBuiltin(int64_t budgetMB, const telemetry::Logger& log, const config::Config& cfg) {
  // A budget below 1 MB only draws a warning; the engine is still built with that budget.
  if (cfg.ServingProfile == "datacenter" && budgetMB < 1) {
    log.warn(
        "datacenter serving profile requested but no VRAM budget detected; staying single-slot — set "
        "CALVEX_VRAM_BUDGET_MB or ensure GPU detection works",
        {{"profile", cfg.ServingProfile}});
  }
  auto engine = std::make_shared<BuiltinEngine>(cfg, budgetMB, log);
  // Before anything of ours runs: what an earlier run left behind goes first.
  engine->reapStrays();
  return engine;
}

Manager newManager(int64_t budgetMB, const config::Config& cfg, const telemetry::Logger& log) {
  if (cfg.Engine == "echo") {
    std::string model = cfg.EngineModel.empty() ? std::string(kEchoDefaultModel) : cfg.EngineModel;
    return Manager(std::make_shared<EchoEngine>(std::move(model), kEchoTokenGap));
  }
  return Manager(buildBuiltin(budgetMB, log, cfg));
}

Result<Manager> NewManager(int64_t budgetMB, const config::Config& cfg) {
  return newManager(budgetMB, cfg, telemetry::NewLogger(cfg.LogLevel));
}

}  // namespace calvex::runtime
