// WakeCounter: how a stream's blocked calls wait for the reader thread.
//
// A condition variable wakes its waiter into two lock hand-offs (its own
// internal lock, then the caller's), each a further sleep and wake-up when
// the notifier still holds it. Here a waiter reads the counter while it
// still holds the lock under which it found nothing to do, releases the
// lock and sleeps only while the counter is unchanged; a notifier changes
// the state under the lock and bumps the counter, after releasing the lock
// where it can, so the woken thread finds nothing held. A bump with nobody
// asleep costs no system call. The sleep itself is the system's
// (wake_counter_linux.cpp, wake_counter_darwin.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

namespace calvex::yamux {

class WakeCounter {
 public:
  // Read with the lock held, before releasing it to wait.
  std::uint32_t seen() const { return n_.load(); }
  // Wakes every waiter; from any thread, with or without the lock.
  void notifyAll() {
    n_.fetch_add(1);
    if (sleepers_.load() > 0) wakeAll();
  }
  // Blocks (lock released) until notifyAll() was called after seen() read
  // seen, or until stop is requested.
  void waitChange(std::uint32_t seen, const std::stop_token& stop) {
    std::stop_callback wake(stop, [this] { notifyAll(); });
    sleepers_.fetch_add(1);
    while (n_.load() == seen) sleep(seen);
    sleepers_.fetch_sub(1);
  }

 private:
  // Sleeps while n_ still holds seen (may return early); wakes all sleepers.
  void sleep(std::uint32_t seen);
  void wakeAll();

  // Sequentially consistent, both: either a notifier sees a sleeper or the
  // sleeper sees the new count.
  std::atomic<std::uint32_t> n_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace calvex::yamux
