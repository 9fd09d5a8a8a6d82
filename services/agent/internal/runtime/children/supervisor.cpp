/*
 * Watches one server child until it ends, then clears its records and, unless the agent stopped
 * it, tries to load the model again. superviseServer runs watchWhileServing on a context that the
 * child's done event also cancels, so one wait covers both the child's end and ctx's end. Only if
 * done was raised does it forget the pid and drop the engine's entry, then try up to
 * kRespawnAttempts loads with growing pauses. All sleeps go through the clock.
 */
#include "services/agent/internal/runtime/children/supervisor.h"

#include <algorithm>

namespace calvex::runtime {

namespace {

// Returns once the child has ended (done) or ctx ended; kills the child when
// it goes silent with requests waiting (see the header).
void watchWhileServing(const Context& ctx, Child& child, const SupervisorHooks& hooks,
                       const telemetry::Logger& log, const Clock& clock) {
  Cancelable serving = withCancel(ctx);
  // The child's done event cancels serving, so every wait on w below also ends when the child
  // exits.
  auto onEnd = child.done.context().onCancel([end = serving.cancel] { end.cancel(); });
  const Context& w = serving.ctx;
  if (!hooks.probe) {
    w.wait();
    return;
  }
  uint64_t seen = 0;
  while (child.waitForRequest(w, seen)) {
    SteadyTime heard = clock.steadyNow();
    for (;;) {
      if (!clock.sleep(w, kWatchInterval)) return;
      auto probeCtx = withTimeout(w, kWatchProbeLimit, clock);
      const bool answered = hooks.probe(probeCtx.ctx);
      probeCtx.cancel();
      if (w.done()) return;
      const SteadyTime now = clock.steadyNow();
      if (answered) child.noteAnswer(now);
      // heard takes the later of the last probe answer and the child's own lastAnswer, so pieces
      // of answers noted during requests also reset the silence count: with heard at 0 s and a
      // piece noted at 20 s, the kill comes no earlier than 50 s.
      heard = std::max(heard, child.lastAnswer());
      if (answered && child.requests() == 0) break;
      if (now - heard >= kSilenceLimit) {
        log.warn(fmt::format("{} stopped answering; killing it", child.server),
                 {{"model", child.id},
                  {"silent_s", std::chrono::duration_cast<std::chrono::seconds>(now - heard).count()},
                  {"requests", child.requests()}});
        (void)child.cmd.signal(SIGKILL);
        // After SIGKILL it waits for the child's end or ctx's, so the caller sees done raised.
        w.wait();
        return;
      }
    }
  }
}

}  // namespace

void superviseServer(const Context& ctx, const std::shared_ptr<Child>& child, const SupervisorHooks& hooks,
                     const PidRegistry& pids, const telemetry::Logger& log, const Clock& clock) {
  watchWhileServing(ctx, *child, hooks, log, clock);
  // ctx ended first: no cleanup and no respawn here.
  if (!child->done.raised()) return;
  pids.forget(child->cmd.pid());
  if (hooks.removeIfCurrent) hooks.removeIfCurrent(child);
  if (child->stopping) return;

  const std::string& id = child->id;
  log.warn(fmt::format("{} exited unexpectedly; respawning", child->server),
           {{"model", id}, {"err", child->exitText()}});
  for (int attempt = 1; attempt <= kRespawnAttempts; ++attempt) {
    // Pauses grow linearly: attempts 1, 2 and 3 wait 5 s, 10 s and 15 s; a false sleep means ctx
    // ended.
    if (!clock.sleep(ctx, attempt * kRespawnStep)) return;
    auto r = hooks.load(ctx, id);
    if (r) {
      log.info("engine respawned", {{"model", id}, {"attempt", attempt}});
      return;
    }
    // A load that failed because ctx ended is not logged as a failed respawn.
    if (ctx.done()) return;
    log.warn("engine respawn failed", {{"model", id}, {"attempt", attempt}, {"err", r.error()}});
  }
  log.error("engine respawn gave up — model unloaded until next hub request", {{"model", id}});
}

}  // namespace calvex::runtime
