// The Manager owns the process's one engine, chosen once at start (see
// builtin/select.h). The engine never changes afterwards, so the manager
// needs no lock; hand engine() to the tunnel, the reserve loop and the
// local API.
#pragma once

#include <memory>

#include "services/agent/internal/runtime/engine/engine.h"

namespace calvex::runtime {

class Manager {
 public:
  // closer stops what the engine runs when the agent ends (its server
  // children); null for engines that run nothing of their own.
  explicit Manager(std::shared_ptr<Engine> engine, std::shared_ptr<Closer> closer = nullptr)
      : engine_(std::move(engine)), closer_(std::move(closer)) {}

  const std::shared_ptr<Engine>& engine() const { return engine_; }

  // Stops what the engine runs. Call once, when the agent stops.
  void Close();

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Closer> closer_;
};

}  // namespace calvex::runtime
