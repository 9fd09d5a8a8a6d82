// The supervisor of one llama-server child: the one owner that waits for the
// process and reaps it, and brings the model back when the child dies on its
// own.
//
//   serving ── exit seen: reap, raise done, forget the record,
//      │        drop the engine's map entry if it is still this child
//      ▼
//   exited ── stopping set (the agent stopped it) ──────────► stopped
//      │
//      │ otherwise: warn "exited unexpectedly; respawning"
//      ▼
//   respawn n = 1, 2, 3: wait n × 5 s, then the engine's full load path
//      ├── load succeeds ─────────────────────────────────────► respawned
//      ├── load fails, n < 3 ── warn, next attempt
//      └── load fails, n = 3 ── error "gave up" ──────────────► unloaded
//
// A respawn is a new child (new port, new process) with a supervisor of its
// own; this one ends either way. The waits between attempts end early when
// ctx (the engine's lifetime) ends, and then nothing more is tried.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/runtime/children/llama_server.h"
#include "services/agent/internal/runtime/children/pid_registry.h"

namespace calvex::runtime {

inline constexpr int kRespawnAttempts = 3;
inline constexpr Duration kRespawnStep = 5s;

struct SupervisorHooks {
  // Removes the engine's entry for server->id when it is this very server.
  std::function<void(const std::shared_ptr<LlamaServer>& server)> removeIfCurrent;
  // The engine's full load path for a model.
  std::function<Status(const Context& ctx, const std::string& id)> load;
};

// Runs until the child has exited and any respawn is settled. Call it on a
// task of its own right after the server entered the engine's map.
void superviseServer(const Context& ctx, const std::shared_ptr<LlamaServer>& server, const SupervisorHooks& hooks,
                     const PidRegistry& pids, const telemetry::Logger& log, const Clock& clock);

}  // namespace calvex::runtime
