// Choosing the process's engine from the configuration: "echo" selects the
// echo engine, anything else the built-in engine.
#pragma once

#include <cstdint>
#include <memory>

#include "packages/telemetry/logger.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/runtime/builtin/builtin.h"
#include "services/agent/internal/runtime/engine/manager.h"

namespace calvex::runtime {

// The chosen engine in its manager, and the built-in engine by its own type
// when that is the one chosen (null for the echo engine), for the parts of
// the agent that drive it beyond the Engine interface.
struct Selection {
  Manager manager;
  std::shared_ptr<BuiltinEngine> builtin;
};

// opts.vramMB is the usable VRAM budget. The engines log at the configured
// level to standard error only. Construction cannot fail: problems of the
// built-in engine show later from Health and loads.
Result<Selection> NewManager(const config::Config& cfg, BuiltinOptions opts);
// The same with the engines' logger given (tests).
Selection buildManager(const config::Config& cfg, BuiltinOptions opts, const telemetry::Logger& log);

// The built-in engine for this configuration, after its stray sweep, with
// engine provisioning started when it finds no llama-server.
std::shared_ptr<BuiltinEngine> buildBuiltin(const config::Config& cfg, BuiltinOptions opts,
                                            const telemetry::Logger& log);

}  // namespace calvex::runtime
