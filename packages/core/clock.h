// The clock seam: wall time, monotonic time and cancellable sleeps.
//
// Loops that wait (back-off pauses, heartbeats, periodic checks) take a Clock
// so that tests can drive them with FakeClock instead of waiting for real
// seconds. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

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
};

class RealClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  bool sleep(const Context& ctx, Duration d) const override { return ctx.sleepFor(d); }
};

// The process-wide real clock.
const Clock& realClock();

// A clock that moves only when advance() is called. Sleepers wake when the
// advanced time reaches their end, or when their context ends.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1700000000)))
      : wall_(start) {}
  WallTime now() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  SteadyTime steadyNow() const override {
    std::lock_guard lk(mu_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
  }
  bool sleep(const Context& ctx, Duration d) const override {
    std::unique_lock lk(mu_);
    Duration until = elapsed_ + d;
    sleepers_.push_back(d);
    cv_.notify_all();
    bool passed = cv_.wait(lk, ctx.stopToken(), [&] { return elapsed_ >= until; });
    return passed;
  }
  // The end is fixed in clock time, so an advance between reading the time
  // and starting to sleep is not lost.
  bool sleepUntil(const Context& ctx, SteadyTime t) const override {
    std::unique_lock lk(mu_);
    Duration until = t.time_since_epoch();
    if (elapsed_ >= until) return !ctx.done();
    sleepers_.push_back(until - elapsed_);
    cv_.notify_all();
    return cv_.wait(lk, ctx.stopToken(), [&] { return elapsed_ >= until; });
  }
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    elapsed_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    cv_.notify_all();
  }
  // The durations of every sleep started so far, in order.
  std::vector<Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleepers_;
  }
  // Blocks until at least n sleeps have started (or ctx ends).
  bool waitForSleeps(const Context& ctx, size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait(lk, ctx.stopToken(), [&] { return sleepers_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  WallTime wall_;
  Duration elapsed_{0};
  mutable std::vector<Duration> sleepers_;
};

}  // namespace calvex
