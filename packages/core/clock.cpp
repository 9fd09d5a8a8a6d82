/*
 * Gives the real clock its timer service: callAt runs an already-due callback at once, and
 * otherwise hands it to one lazily started background thread that keeps pending callbacks in a
 * time-ordered multimap and waits until the earliest is due.
 */
#include "packages/core/clock.h"

#include <map>
#include <mutex>
#include <thread>

namespace calvex {

namespace {

// One thread runs the real clock's timers (context deadlines) when they fall due.
class TimerThread {
 public:
  static TimerThread& instance() {
    static TimerThread* t = new TimerThread();  // never destroyed: outlives static contexts
    return *t;
  }
  void add(SteadyTime when, std::function<void()> fire) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    // Only a new earliest entry shortens the loop's wait, so only then is the thread woken.
    bool earliest = entries_.empty() || when < entries_.begin()->first;
    entries_.emplace(when, std::move(fire));
    if (earliest) cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      std::function<void()> fire = std::move(it->second);
      entries_.erase(it);
      // The lock is dropped while fire runs, so a callback may add timers without deadlocking.
      lk.unlock();
      fire();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::function<void()>> entries_;
  std::thread thread_;
};

}  // namespace

void SystemClock::callAt(SteadyTime t, std::function<void()> fire) const {
  if (t <= steadyNow()) {
    fire();
    return;
  }
  TimerThread::instance().add(t, std::move(fire));
}

const Clock& realClock() {
  static const SystemClock c;
  return c;
}

}  // namespace calvex
