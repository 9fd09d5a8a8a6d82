// Keeping the machine awake while jobs run, and only then: the hub link
// reports every change of its in-flight count; when the count leaves 0 the
// guard takes a sleep hold (platform/sleep_inhibitor.h), when it comes back
// to 0 the guard lets it go, and destroying the guard (the end of the run)
// lets it go too. Should the agent die instead, the hold dies with it.
//
// Taking and letting go happen on the guard's own task, so a job never waits
// for the login manager. When the system cannot hold sleep off, the first
// failure is logged at warning level once and the node goes on without; each
// later busy spell tries again.
//
// Threads: inflightChanged from any thread (never blocks; the hub link calls
// it in the order the count changed); state from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "packages/core/context.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/platform/sleep_inhibitor.h"

namespace calvex::agent {

inline constexpr std::string_view kMsgSleepHeld = "holding off idle sleep while jobs run";
inline constexpr std::string_view kMsgSleepReleased = "idle sleep allowed again";
inline constexpr std::string_view kMsgNoSleepControl =
    "cannot hold off idle sleep while jobs run; going on without";

// What `agent ctl status` shows as "sleep_inhibitor".
inline constexpr std::string_view kSleepHeld = "held";
inline constexpr std::string_view kSleepReleased = "released";
inline constexpr std::string_view kSleepUnavailable = "unavailable";

class SleepGuard {
 public:
  SleepGuard(std::shared_ptr<platform::SleepInhibitor> inhibitor, telemetry::Logger log);
  // Lets go of a hold and ends the task (cutting short a hold being taken).
  ~SleepGuard();
  SleepGuard(const SleepGuard&) = delete;
  SleepGuard& operator=(const SleepGuard&) = delete;

  // The hub link's in-flight count is now inflight.
  void inflightChanged(int64_t inflight);
  // "held" while a hold is in force; "unavailable" after a failed attempt,
  // until one succeeds; "released" otherwise.
  std::string_view state() const;

 private:
  void run();

  const std::shared_ptr<platform::SleepInhibitor> inhibitor_;
  const telemetry::Logger log_;
  Cancelable life_;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  bool busy_ = false;    // jobs are in flight
  bool tried_ = false;   // a hold was tried in this busy spell
  bool failed_ = false;  // the last attempt failed
  bool warned_ = false;  // the failure was logged at warning level
  bool stop_ = false;
  std::unique_ptr<platform::SleepHold> hold_;

  std::thread task_;  // last: starts once everything above exists
};

}  // namespace calvex::agent
