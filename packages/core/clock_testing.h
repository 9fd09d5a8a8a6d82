// FakeClock: a Clock for tests that moves only when the test says so.
//
// Sleepers wake when the advanced time reaches their end, or when their
// context ends; timers (context deadlines included) fire from advance() once
// their time is reached. Tests wait for the code under test to reach a sleep
// with waitForSleeps() before advancing, so no real time needs to pass.
// For code whose waits a test only counts, a clock made with
// SleepMode::kPassAtOnce lets every sleep pass at once, moving the time on by
// its length (and firing the timers that fall due).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "packages/core/clock.h"

namespace calvex {

class FakeClock final : public Clock {
 public:
  enum class SleepMode { kUntilAdvanced, kPassAtOnce };
  static constexpr WallTime kDefaultStart = WallTime(std::chrono::seconds(1700000000));

  explicit FakeClock(WallTime start = kDefaultStart, SleepMode mode = SleepMode::kUntilAdvanced)
      : wall_(start), mode_(mode) {}
  explicit FakeClock(SleepMode mode) : FakeClock(kDefaultStart, mode) {}
  WallTime now() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  SteadyTime steadyNow() const override {
    std::lock_guard lk(mu_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
  }
  bool sleep(const Context& ctx, Duration d) const override {
    if (mode_ == SleepMode::kPassAtOnce) return passAtOnce(ctx, d);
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
    if (mode_ == SleepMode::kPassAtOnce) return passAtOnce(ctx, t - steadyNow());
    std::unique_lock lk(mu_);
    Duration until = t.time_since_epoch();
    if (elapsed_ >= until) return !ctx.done();
    sleepers_.push_back(until - elapsed_);
    cv_.notify_all();
    return cv_.wait(lk, ctx.stopToken(), [&] { return elapsed_ >= until; });
  }
  void callAt(SteadyTime t, std::function<void()> fire) const override {
    {
      std::lock_guard lk(mu_);
      if (elapsed_ < t.time_since_epoch()) {
        timers_.emplace(t.time_since_epoch(), std::move(fire));
        cv_.notify_all();
        return;
      }
    }
    fire();
  }
  // Moves both clocks forward by d, wakes the sleepers whose end is reached
  // and runs the timers that fell due, in time order, in this thread.
  void advance(Duration d) const {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu_);
      elapsed_ += d;
      wall_ += std::chrono::duration_cast<WallTime::duration>(d);
      auto end = timers_.upper_bound(elapsed_);
      for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      timers_.erase(timers_.begin(), end);
      cv_.notify_all();
    }
    for (auto& f : due) f();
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
  // Blocks until a timer due at t is waiting to fire (or ctx ends): code
  // that set a deadline of d at time now has done so once a timer due at
  // now + d exists, and advancing by d then reaches it.
  bool waitForTimerAt(const Context& ctx, SteadyTime t) const {
    std::unique_lock lk(mu_);
    return cv_.wait(lk, ctx.stopToken(), [&] { return timers_.count(t.time_since_epoch()) > 0; });
  }
  // Blocks until at least n timers are waiting to fire (or ctx ends).
  bool waitForTimers(const Context& ctx, size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait(lk, ctx.stopToken(), [&] { return timers_.size() >= n; });
  }

 private:
  bool passAtOnce(const Context& ctx, Duration d) const {
    {
      std::lock_guard lk(mu_);
      sleepers_.push_back(d);
    }
    if (d > Duration::zero()) advance(d);
    return !ctx.done();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable WallTime wall_;
  mutable Duration elapsed_{0};
  const SleepMode mode_;
  mutable std::vector<Duration> sleepers_;
  mutable std::multimap<Duration, std::function<void()>> timers_;
};

}  // namespace calvex
