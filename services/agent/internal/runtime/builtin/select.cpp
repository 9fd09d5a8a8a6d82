/*
 * Builds the agent's engine from the configuration: the echo engine for "echo", otherwise a
 * built-in engine that first reaps what earlier runs left and may then start provisioning, wrapped
 * in a Manager and also returned by its own type.
 */
#include "services/agent/internal/runtime/builtin/select.h"

#include "services/agent/internal/runtime/builtin/engine_provisioning.h"
#include "services/agent/internal/runtime/engine/echo.h"

namespace calvex::runtime {

std::shared_ptr<BuiltinEngine> buildBuiltin(const config::Config& cfg, BuiltinOptions opts,
                                            const telemetry::Logger& log) {
  // Only a warning: the engine is still built and runs single-slot.
  if (cfg.ServingProfile == "datacenter" && opts.vramMB < 1) {
    log.warn(
        "datacenter serving profile requested but no VRAM budget detected; staying single-slot — set "
        "CALVEX_VRAM_BUDGET_MB or ensure GPU detection works",
        {{"profile", cfg.ServingProfile}});
  }
  // Read before opts is moved into the engine.
  const bool provision = opts.provisionEngine;
  auto engine = std::make_shared<BuiltinEngine>(cfg, std::move(opts), log);
  // Before anything of ours runs: what an earlier run left behind goes first.
  engine->reapStrays();
  if (provision) maybeProvisionEngine(*engine, cfg, log);
  return engine;
}

Selection buildManager(const config::Config& cfg, BuiltinOptions opts, const telemetry::Logger& log) {
  if (cfg.Engine == "echo") {
    std::string model = cfg.EngineModel.empty() ? std::string(kEchoDefaultModel) : cfg.EngineModel;
    // The echo engine has no built-in counterpart, so that field of Selection is null.
    return Selection{Manager(std::make_shared<EchoEngine>(std::move(model), kEchoTokenGap)), nullptr};
  }
  auto builtin = buildBuiltin(cfg, std::move(opts), log);
  // The same built-in engine fills both Manager arguments and the Selection's typed field.
  return Selection{Manager(builtin, builtin), builtin};
}

Result<Selection> NewManager(const config::Config& cfg, BuiltinOptions opts) {
  return buildManager(cfg, std::move(opts), telemetry::NewLogger(cfg.LogLevel));
}

}  // namespace calvex::runtime
