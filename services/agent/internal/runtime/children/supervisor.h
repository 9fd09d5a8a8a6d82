// The supervisor of one server child: it brings the model back when the
// child dies on its own, and treats a child that has stopped answering while
// requests wait on it as dead.
//
//   serving ── waits for a request, the child's end or the engine's close
//      │        (nothing runs while the child is idle)
//      │ a request starts
//      ▼
//   watching ── every 5 s a probe (cut after 5 s); each answer, and each
//      │        piece of an answer a request got, counts as heard
//      │  ├── probe answered, no request left ─────────────► serving
//      │  └── nothing heard for 30 s: warn "<server> stopped answering;
//      │      killing it", SIGKILL ────────────► (its end is seen below)
//      ▼
//   end seen (the exit watch raised done): forget the record, drop the
//      engine's map entry if it is still this child
//   exited ── stopping set (the agent stopped it) ──────────► stopped
//      │
//      │ otherwise: warn "<server> exited unexpectedly; respawning"
//      ▼
//   respawn n = 1, 2, 3: wait n × 5 s, then the engine's full load path
//      ├── load succeeds ─────────────────────────────────────► respawned
//      ├── load fails, n < 3 ── warn, next attempt
//      └── load fails, n = 3 ── error "gave up" ──────────────► unloaded
//
// A hung child (stopped, or stuck in a driver) still accepts connections
// into its queue, so the jobs sent to it would wait without end; killed, it
// fails them at once (their error trailers go out) and comes back like a
// crashed one. A respawn is a new child (new port, new process) with a
// supervisor of its own; this one ends either way. When ctx (the engine's
// lifetime) ends, the supervisor returns at once, whatever it was waiting
// for, and nothing more is tried: the engine's close stops the child itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/runtime/children/child.h"
#include "services/agent/internal/runtime/children/pid_registry.h"

namespace calvex::runtime {

using namespace std::chrono_literals;

inline constexpr int kRespawnAttempts = 3;
inline constexpr Duration kRespawnStep = 5s;
inline constexpr Duration kWatchInterval = 5s;
inline constexpr Duration kWatchProbeLimit = 5s;
inline constexpr Duration kSilenceLimit = 30s;

struct SupervisorHooks {
  // Removes the engine's entry for child->id when it is this very child.
  std::function<void(const std::shared_ptr<Child>& child)> removeIfCurrent;
  // The engine's full load path for a model.
  std::function<Status(const Context& ctx, const std::string& id)> load;
  // One health probe of the child; true when it answered. Empty: the child
  // is never probed.
  std::function<bool(const Context& ctx)> probe;
};

// Runs until the child has ended and any respawn is settled, or ctx ends.
// Call it on a task of its own right after the child entered the engine's
// map.
void superviseServer(const Context& ctx, const std::shared_ptr<Child>& child, const SupervisorHooks& hooks,
                     const PidRegistry& pids, const telemetry::Logger& log, const Clock& clock);

}  // namespace calvex::runtime
