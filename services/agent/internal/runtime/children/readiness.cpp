/*
 * Runs the startup wait as one polling loop. Each round checks whether the child has ended, runs
 * the optional per-round check, then probes under its own short context. A ready answer counts
 * only if the child still lives and onReady passes. Failures go through exitedEarly, which forgets
 * a child that ended by itself, or killed, which kills a live one.
 */
#include "services/agent/internal/runtime/children/readiness.h"

#include <algorithm>

namespace calvex::runtime {

Status waitUntilReady(const Context& ctx, std::string_view id, const ReadinessSeams& seams, const Clock& clock,
                      const ReadinessOptions& opts) {
  auto exitedEarly = [&] {
    seams.forget();
    return fail(Error(kErrExitedAtStart, fmt::format("{} for {} exited during startup", opts.server, id)));
  };
  auto killed = [&](Error err) {
    seams.kill();
    return fail(std::move(err));
  };
  const SteadyTime deadline = clock.steadyNow() + opts.timeout;
  Duration gap = opts.firstGap;
  while (clock.steadyNow() < deadline) {
    if (seams.exited()) return exitedEarly();
    if (seams.eachRound) {
      if (auto st = seams.eachRound(); !st) return killed(st.error());
    }
    auto probeCtx = withTimeout(ctx, opts.probeLimit, clock);
    const bool ready = seams.probe(probeCtx.ctx);
    probeCtx.cancel();
    if (ctx.done()) return killed(ctx.err());
    if (ready) {
      if (seams.exited()) return exitedEarly();
      if (seams.onReady) {
        if (auto st = seams.onReady(); !st) return killed(st.error());
      }
      return ok();
    }
    const SteadyTime now = clock.steadyNow();
    if (now >= deadline) break;
    // The sleep is clamped to the deadline. With 2 s gaps and a 300 s timeout, the probe at 298 s
    // sleeps to exactly 300 s, and the loop then stops without another probe.
    if (!clock.sleepUntil(ctx, std::min(now + gap, deadline))) return killed(ctx.err());
    gap = std::min(gap * 2, opts.longestGap);
  }
  return killed(errorf("{} for {} did not become ready", opts.server, id));
}

}  // namespace calvex::runtime
