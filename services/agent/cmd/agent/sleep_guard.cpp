/*
 * Runs the hold-taking loop on the guard's own thread: inflightChanged only flips busy_ under mu_
 * and wakes run, which takes or drops the sleep hold with the lock released, so callers never wait
 * on the inhibitor. The destructor sets stop_, then cancels life_ to cut short a hold() in
 * progress.
 */
#include "services/agent/cmd/agent/sleep_guard.h"

namespace calvex::agent {

SleepGuard::SleepGuard(std::shared_ptr<platform::SleepInhibitor> inhibitor, telemetry::Logger log)
    : inhibitor_(std::move(inhibitor)), log_(std::move(log)), life_(withCancel(Context())) {
  task_ = std::thread([this] { run(); });
}

SleepGuard::~SleepGuard() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  life_.cancel();
  task_.join();
}

void SleepGuard::inflightChanged(int64_t inflight) {
  std::lock_guard lk(mu_);
  bool busy = inflight > 0;
  if (busy == busy_) return;
  busy_ = busy;
  if (!busy) tried_ = false;
  cv_.notify_all();
}

std::string_view SleepGuard::state() const {
  std::lock_guard lk(mu_);
  if (hold_ && hold_->alive()) return kSleepHeld;
  return failed_ ? kSleepUnavailable : kSleepReleased;
}

void SleepGuard::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Wakes for three cases: stop, a busy spell with no hold not yet tried, or an idle spell still
    // holding. tried_ keeps a failed attempt from repeating within one spell.
    cv_.wait(lk, [&] { return stop_ || (busy_ && !hold_ && !tried_) || (!busy_ && hold_); });
    if (stop_) break;
    if (busy_) {
      tried_ = true;
      lk.unlock();
      // After relocking, busy_ may already be false; the hold is still stored, and the next wait
      // drops it at once.
      auto taken = inhibitor_->hold(life_.ctx);
      lk.lock();
      if (taken) {
        hold_ = std::move(*taken);
        failed_ = false;
        log_.debug(kMsgSleepHeld);
      } else if (!stop_) {
        failed_ = true;
        // Said once; a node without a login manager would say it every job.
        if (warned_) {
          log_.debug(kMsgNoSleepControl, {{"err", taken.error()}});
        } else {
          log_.warn(kMsgNoSleepControl, {{"err", taken.error()}});
          warned_ = true;
        }
      }
      continue;
    }
    std::unique_ptr<platform::SleepHold> done = std::move(hold_);
    lk.unlock();
    done.reset();  // kills and reaps the holder: not under the lock
    log_.debug(kMsgSleepReleased);
    lk.lock();
  }
  std::unique_ptr<platform::SleepHold> done = std::move(hold_);
  lk.unlock();
  if (done) {
    done.reset();
    log_.debug(kMsgSleepReleased);
  }
}

}  // namespace calvex::agent
