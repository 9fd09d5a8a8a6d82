/*
 * Tick copies the config under the lock, reads sensors and the engine without it, plans and sheds,
 * then stores the reading, reason and cool-down under the lock; AcceptLoad and Reason answer only
 * from that stored state.
 */
#include "services/agent/internal/reserve/loop.h"

namespace calvex::reserve {

Loop::Loop(Config cfg, std::shared_ptr<Sensors> sensors, Engine& engine, telemetry::Logger log,
           const Clock& clock)
    : sensors_(std::move(sensors)),
      engine_(engine),
      log_(std::move(log)),
      clock_(clock),
      cfg_(cfg) {}

Decision Loop::Tick(const Context& ctx) {
  // The tick works on this copy throughout, so a SetStopOnBattery call during the tick takes
  // effect from the next tick.
  Config cfg;
  {
    std::lock_guard lk(mu_);
    cfg = cfg_;
  }
  State s;
  // Without the VRAM margin, free memory and the owner's presence decide
  // nothing: their tools are not run.
  if (cfg.VRAMReserve) {
    if (auto free = sensors_->FreeVRAMMB(ctx)) {
      s.FreeVRAMMB = *free;
      s.HaveVRAM = true;
    }
    s.Idle = sensors_->IdleFor(ctx);
  }
  s.OnBattery = sensors_->OnBattery(ctx);
  s.Loaded = engine_.Loaded();
  Decision d = Plan(cfg, s);
  // A reading cut short by the end of the run is not one to act on.
  if (ctx.done()) return d;

  for (const auto& id : d.Unload) engine_.Unload(id);

  // Kept for the log line, because s is moved into last_ below.
  const int64_t freeBefore = s.FreeVRAMMB;
  {
    std::lock_guard lk(mu_);
    lastReason_ = d.Reason;
    if (d.Reason == protocol::kReasonVRAMPressure || d.Reason == protocol::kReasonBattery) {
      // Each pressure or battery tick moves the end of refusals forward; battery ticks at 0 s and
      // 10 s leave loads refused until 40 s.
      resumeAfter_ = clock_.steadyNow() + kResumeCooldown;
    }
    last_ = std::move(s);
  }
  if (!d.Unload.empty()) {
    log_.info(kMsgShed, {{"unload", d.Unload},
                         {"free_mb", freeBefore},
                         {"reserve_mb", d.ReserveMB},
                         {"reason", d.Reason}});
  }
  return d;
}

void Loop::Run(const Context& ctx) {
  while (!ctx.done()) {
    Decision d = Tick(ctx);
    bool busy =
        d.Reason == protocol::kReasonOwnerActive || d.Reason == protocol::kReasonVRAMPressure;
    // A false result means ctx ended during the wait, so Run returns without another tick.
    if (!clock_.sleepUntil(ctx, clock_.steadyNow() + (busy ? kActivePoll : kIdlePoll))) return;
  }
}

bool Loop::AcceptLoad(int64_t sizeMB) const {
  std::lock_guard lk(mu_);
  // The cool-down comes first: loads are refused until resumeAfter_ even when the reading would
  // admit them.
  if (clock_.steadyNow() < resumeAfter_) return false;
  return CanLoad(cfg_, last_, sizeMB);
}

protocol::NodeReason Loop::Reason() const {
  std::lock_guard lk(mu_);
  return lastReason_.empty() ? protocol::NodeReason(protocol::kReasonUnknown) : lastReason_;
}

void Loop::SetStopOnBattery(bool stop) {
  std::lock_guard lk(mu_);
  cfg_.StopOnBattery = stop;
}

}  // namespace calvex::reserve
