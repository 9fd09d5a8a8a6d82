// Reconciler: turns the hub's desired models into loads and unloads.
//
// The heartbeat task hands each acknowledgement's desired list to
// reconcileModels, which works out what to load and unload and returns at
// once; the engine calls run in a task of their own, because a load can take
// minutes (downloads). At most one task works at a time: the same goal again
// leaves the running task alone, a different goal cancels it, and each task
// waits for the one before it to end (the done chain), so the engine calls of
// two reconciliations never overlap. Unloads go first, to free memory.
//
// Threads: reconcileModels from one task at a time (the heartbeat task);
// cancel from any thread. mu_ guards the running task's cancel handle, goal
// and done signal and is never held across an engine call. Tasks run on the
// TaskGroup given at construction, whose owner waits for them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/runtime/engine/engine.h"
#include "packages/core/tasks.h"

namespace calvex::tunnel {

// Which repeated failures deserve a warning: one per key (a model id and an
// error text) per interval. An entry older than the interval suppresses
// nothing and is dropped; beyond the cap the oldest entry goes too, so error
// texts that change every time (byte counts, addresses) cannot grow the table
// without bound. Not thread-safe; the Reconciler guards it.
class WarnThrottle {
 public:
  static constexpr size_t kMaxEntries = 256;

  explicit WarnThrottle(Duration interval, size_t cap = kMaxEntries) : interval_(interval), cap_(cap) {}
  // True when key was not warned about within the interval; then it counts
  // as warned about now.
  bool shouldWarn(const std::string& key, SteadyTime now);
  size_t size() const { return at_.size(); }

 private:
  void prune(SteadyTime now);

  const Duration interval_;
  const size_t cap_;
  std::map<std::string, SteadyTime> at_;
};

class Reconciler {
 public:
  // warnInterval: how often the same load failure of a model is warned about.
  Reconciler(std::shared_ptr<runtime::Engine> engine, telemetry::Logger log, const Clock& clock, TaskGroup& tasks,
             Duration warnInterval);
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Hands the desired models to the engine (SetSpecs, when it takes them)
  // and starts a task toward the goal: load the desired models not loaded,
  // unload the loaded ones not desired. An empty desired list changes
  // nothing. ctx is the parent of the task's context (the tunnel's run
  // context, so a reconciliation outlives the connection that started it).
  void reconcileModels(const Context& ctx, const std::vector<protocol::DesiredModel>& desired,
                       const std::vector<std::string>& loaded);
  // Cancels the running task, if any; the TaskGroup's owner waits for it.
  void cancel();

 private:
  struct Done;
  void run(const Context& ctx, const std::vector<std::string>& unload, const std::vector<std::string>& load,
           const std::shared_ptr<Done>& previous);
  void loadFailed(const std::string& id, const Error& err);

  const std::shared_ptr<runtime::Engine> engine_;
  const telemetry::Logger log_;
  const Clock& clock_;
  TaskGroup& tasks_;

  std::mutex mu_;
  std::optional<CancelHandle> cancel_;
  std::string goal_;
  std::shared_ptr<Done> done_;

  std::mutex warnMu_;
  WarnThrottle warnings_;
};

}  // namespace calvex::tunnel
