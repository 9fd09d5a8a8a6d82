// Model reconciliation: turning the hub's desired list into loads and
// unloads, one working task at a time.
#include <set>

#include "services/agent/internal/tunnel/tunnel.h"

namespace calvex::tunnel {

// The done signal of one reconciliation task.
struct Tunnel::Reconcile {
  // This Reconcile object is shared by its own task and the task chained after it.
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

// An empty desired list changes nothing: no specs are set and loaded models stay.
void Tunnel::reconcileModels(const Context& ctx, const std::vector<protocol::DesiredModel>& desired,
                             const std::vector<std::string>& loaded) {
  if (desired.empty()) return;
  // Specs are handed over before the diff, and this happens even when nothing turns out to need
  // loading or unloading.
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
    // An entry with an empty ID is still passed on as a spec, but it is neither loaded nor counted
    // as wanted.
    if (d.ID.empty()) continue;
    wanted.insert(d.ID);
    if (!loadedSet.count(d.ID)) load.push_back(d.ID);
  }
  for (const auto& id : loaded) {
    if (!wanted.count(id)) unload.push_back(id);
  }
  if (load.empty() && unload.empty()) return;

  // The goal joins the load ids, then the unload ids, with commas. For example, load [a, b] and
  // unload [c] give "a,b,c". Repeating a goal that is already running does not restart it.
  std::string goal;
  for (const auto* list : {&load, &unload}) {
    for (const auto& id : *list) {
      if (!goal.empty()) goal += ',';
      goal += id;
    }
  }

  WithCancel wc;
  std::shared_ptr<Reconcile> self, previous;
  {
    std::lock_guard lk(reconcileMu_);
    // A set reconcileDone_ means a task is running or waiting. A different goal cancels that task,
    // and the new task is chained after it.
    if (reconcileDone_) {
      if (reconcileGoal_ == goal) return;
      reconcileCancel_->cancel();
    }
    wc = withCancel(ctx);
    self = std::make_shared<Reconcile>();
    previous = reconcileDone_;
    reconcileCancel_ = wc.cancel;
    reconcileGoal_ = goal;
    reconcileDone_ = self;
  }
  // The task gets its own cancellable context, so the next different goal can stop it without
  // touching ctx.
  tasks_.spawn([this, c = wc.ctx, unload = std::move(unload), load = std::move(load), self, previous]() mutable {
    reconcileTask(c, std::move(unload), std::move(load), std::move(self), std::move(previous));
  });
}

void Tunnel::reconcileTask(const Context& ctx, std::vector<std::string> unload, std::vector<std::string> load,
                           std::shared_ptr<Reconcile> self, std::shared_ptr<Reconcile> previous) {
  // raise comes first so a chained successor can proceed. The shared state is cleared only if no
  // newer task has replaced this one.
  auto finish = [&] {
    self->raise();
    std::lock_guard lk(reconcileMu_);
    if (reconcileDone_ == self) {
      reconcileCancel_.reset();
      reconcileGoal_.clear();
      reconcileDone_.reset();
    }
  };
  // Chained: two reconciliations never call the engine at the same time.
  if (previous && !previous->wait(ctx)) return finish();
  // Unloads run before loads, freeing room first. A failed unload is logged and the loop goes on.
  for (const auto& id : unload) {
    if (ctx.done()) return finish();
    if (auto st = engine_->EnsureUnloaded(ctx, id); !st) {
      log_.warn("ensure model unloaded failed", {{"model", id}, {"err", st.error()}});
    } else {
      log_.info("model unloaded on hub request", {{"model", id}});
    }
  }
  for (const auto& id : load) {
    if (ctx.done()) return finish();
    auto st = engine_->EnsureLoaded(ctx, id);
    if (st) {
      log_.info("model loaded on hub request", {{"model", id}});
      continue;
    }
    // A load that failed because the task was cancelled is not reported.
    if (ctx.done()) return finish();
    // The key pairs model and message, so a different error for the same model warns at once.
    std::string key = id + "|" + st.error().message();
    SteadyTime now = clock_.steadyNow();
    bool warn;
    {
      std::lock_guard lk(warnMu_);
      auto it = loadWarnAt_.find(key);
      // The same key warns again only after loadWarnInterval has passed since its last warning.
      warn = it == loadWarnAt_.end() || now - it->second >= opts_.loadWarnInterval;
      if (warn) loadWarnAt_[key] = now;
    }
    if (warn) {
      log_.warn("ensure model loaded failed", {{"model", id}, {"err", st.error()}});
    } else {
      log_.debug("ensure model loaded failed (repeat)", {{"model", id}, {"err", st.error()}});
    }
  }
  finish();
}

}  // namespace calvex::tunnel
