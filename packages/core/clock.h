// The clock seam: wall time, monotonic time, cancellable sleeps and timers.
//
// Loops that wait (back-off pauses, heartbeats, periodic checks) and contexts
// with a deadline take a Clock, so that tests can drive them with FakeClock
// (clock_testing.h) instead of waiting for real seconds. All members are
// thread-safe.
#pragma once

#include <chrono>
#include <functional>

#include "packages/core/context.h"

namespace calvex {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  // Sleeps for d or until ctx ends. True when the full time passed.
  virtual bool sleep(const Context& ctx, Duration d) const = 0;
  // Sleeps until steadyNow() reaches t (at once when it already has) or
  // until ctx ends. True when t was reached.
  virtual bool sleepUntil(const Context& ctx, SteadyTime t) const { return sleep(ctx, t - steadyNow()); }
  // Runs fire once, on a thread of the clock's own, when steadyNow() reaches
  // t (possibly in this call when it already has). fire must be short and
  // must not block; context deadlines use it to end the context.
  virtual void callAt(SteadyTime t, std::function<void()> fire) const = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  bool sleep(const Context& ctx, Duration d) const override { return ctx.sleepFor(d); }
  void callAt(SteadyTime t, std::function<void()> fire) const override;
};

// The process-wide real clock.
const Clock& realClock();

}  // namespace calvex
