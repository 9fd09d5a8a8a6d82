/*
 * Reconciler turns the hub's desired model list into unloads and loads, run on a task of the
 * TaskGroup. Each task is chained on the previous one through a shared Done signal, so engine
 * calls from two reconciliations never overlap. A new, different goal cancels the running task,
 * and an identical one is dropped. WarnThrottle limits repeated warnings for the same model and
 * error message to one per interval.
 */
#include "services/agent/internal/tunnel/reconciler.h"

#include <condition_variable>
#include <set>

namespace calvex::tunnel {

// Expired entries go first. The oldest remaining ones are then evicted until the size is below
// cap_, which leaves room for the insert that follows.
void WarnThrottle::prune(SteadyTime now) {
  for (auto it = at_.begin(); it != at_.end();) {
    it = now - it->second >= interval_ ? at_.erase(it) : std::next(it);
  }
  while (at_.size() >= cap_) {
    auto oldest = at_.begin();
    for (auto it = at_.begin(); it != at_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    at_.erase(oldest);
  }
}

// With a 60 s interval, a key warns at 0 s, stays quiet at 30 s and warns again at 61 s, which
// restarts its window. Only new keys trigger pruning.
bool WarnThrottle::shouldWarn(const std::string& key, SteadyTime now) {
  auto it = at_.find(key);
  if (it != at_.end()) {
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }
  prune(now);
  at_.emplace(key, now);
  return true;
}

// The done signal of one reconciliation task.
struct Reconciler::Done {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;

  // Wakes the task chained after this one, and any other waiter.
  void raise() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  // False when ctx ended first.
  bool wait(const Context& ctx) {
    // waitUntil returns early, with false, once ctx ends.
    std::unique_lock lk(mu);
    return waitUntil(ctx, cv, lk, [&] { return done; });
  }
};

Reconciler::Reconciler(std::shared_ptr<runtime::Engine> engine, telemetry::Logger log, const Clock& clock,
                       TaskGroup& tasks, Duration warnInterval)
    : engine_(std::move(engine)), log_(std::move(log)), clock_(clock), tasks_(tasks), warnings_(warnInterval) {}

// This only cancels the running task's context. The shared state is cleared by that task's
// finished step.
void Reconciler::cancel() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_->cancel();
}

void Reconciler::reconcileModels(const Context& ctx, const std::vector<protocol::DesiredModel>& desired,
                                 const std::vector<std::string>& loaded) {
  // An empty desired list changes nothing: no specs are set and loaded models stay.
  if (desired.empty()) return;
  if (auto* p = runtime::capabilityOf<runtime::Provisioner>(*engine_)) {
    std::vector<runtime::ModelSpec> specs;
    specs.reserve(desired.size());
    for (const auto& d : desired) {
      specs.push_back({d.ID, d.DownloadRef, d.SizeMB, d.ProjectorRef, d.ProjectorSizeMB, d.Type, d.Pooling});
    }
    p->SetSpecs(std::move(specs));
  }
  std::set<std::string> loadedSet(loaded.begin(), loaded.end());
  std::set<std::string> wanted;
  std::vector<std::string> load, unload;
  for (const auto& d : desired) {
    if (d.ID.empty()) continue;
    wanted.insert(d.ID);
    if (!loadedSet.count(d.ID)) load.push_back(d.ID);
  }
  for (const auto& id : loaded) {
    if (!wanted.count(id)) unload.push_back(id);
  }
  if (load.empty() && unload.empty()) return;

  // The goal joins the load ids, then the unload ids, with commas. A goal equal to the running one
  // returns early below.
  std::string goal;
  for (const auto* list : {&load, &unload}) {
    for (const auto& id : *list) {
      if (!goal.empty()) goal += ',';
      goal += id;
    }
  }

  Cancelable wc;
  std::shared_ptr<Done> self, previous;
  {
    std::lock_guard lk(mu_);
    // A set done_ means a task is running or waiting. A different goal cancels it, and the new
    // task is chained after it.
    if (done_) {
      if (goal_ == goal) return;
      cancel_->cancel();
    }
    wc = withCancel(ctx);
    self = std::make_shared<Done>();
    previous = done_;
    cancel_ = wc.cancel;
    goal_ = goal;
    done_ = self;
  }
  // The same step is shared by the task and by the spawn-failure path. raise comes first so a
  // chained successor never waits on this one for ever.
  auto finished = [this, self] {
    self->raise();
    std::lock_guard lk(mu_);
    if (done_ == self) {
      cancel_.reset();
      goal_.clear();
      done_.reset();
    }
  };
  auto started = tasks_.spawn([this, c = wc.ctx, unload = std::move(unload), load = std::move(load), previous,
                               finished] {
    run(c, unload, load, previous);
    finished();
  });
  // Finishing here raises self, which frees any later task chained on it. It also clears the goal,
  // so the same goal can start again.
  if (!started) {
    // Nothing runs for this goal: the next heartbeat asks again.
    log_.warn("reconcile not started", {{"err", started.error()}});
    finished();
  }
}

// Stops quietly when ctx ends, whether it ends while waiting for the previous task or between
// models.
void Reconciler::run(const Context& ctx, const std::vector<std::string>& unload,
                     const std::vector<std::string>& load, const std::shared_ptr<Done>& previous) {
  // Chained: two reconciliations never call the engine at the same time.
  if (previous && !previous->wait(ctx)) return;
  // Unloads run before loads. A failed unload is logged and the loop continues.
  for (const auto& id : unload) {
    if (ctx.done()) return;
    if (auto st = engine_->EnsureUnloaded(ctx, id); !st) {
      log_.warn("ensure model unloaded failed", {{"model", id}, {"err", st.error()}});
    } else {
      log_.info("model unloaded on hub request", {{"model", id}});
    }
  }
  for (const auto& id : load) {
    if (ctx.done()) return;
    auto st = engine_->EnsureLoaded(ctx, id);
    if (st) {
      log_.info("model loaded on hub request", {{"model", id}});
    } else if (!ctx.done()) {  // a cancelled load is not a failure
      loadFailed(id, st.error());
    }
  }
}

// The throttle is called under warnMu_, because load failures can come from tasks running at the
// same time.
void Reconciler::loadFailed(const std::string& id, const Error& err) {
  bool warn;
  {
    std::lock_guard lk(warnMu_);
    warn = warnings_.shouldWarn(id + "|" + err.message(), clock_.steadyNow());
  }
  if (warn) {
    log_.warn("ensure model loaded failed", {{"model", id}, {"err", err}});
  } else {
    log_.debug("ensure model loaded failed (repeat)", {{"model", id}, {"err", err}});
  }
}

}  // namespace calvex::tunnel
