// The Manager owns the process's one engine, chosen once at start from the
// configuration: "echo" selects the echo engine, anything else the
// built-in engine. The engine never changes afterwards, so the manager
// needs no lock; hand engine() to the tunnel, the reserve loop and the
// local API.
#pragma once

#include <cstdint>
#include <memory>

#include "packages/telemetry/logger.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/runtime/engine.h"

namespace calvex::runtime {

class Manager {
 public:
  explicit Manager(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  const std::shared_ptr<Engine>& engine() const { return engine_; }

  // Stops what the built-in engine runs (its server children); nothing for
  // other engines. Call once, when the agent stops.
  void Close();

 private:
  std::shared_ptr<Engine> engine_;
};

// budgetMB is the usable VRAM budget. The engines log at the configured
// level to standard error only. Construction cannot fail: problems of the
// built-in engine show later from Health and loads.
Result<Manager> NewManager(int64_t budgetMB, const config::Config& cfg);
// The same with the engines' logger given (tests).
Manager newManager(int64_t budgetMB, const config::Config& cfg, const telemetry::Logger& log);

// The built-in engine for this configuration.
std::shared_ptr<Engine> buildBuiltin(int64_t budgetMB, const telemetry::Logger& log, const config::Config& cfg);

}  // namespace calvex::runtime
