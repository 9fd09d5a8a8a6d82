#include "services/agent/internal/tunnel/keepalive.h"

#include <algorithm>

namespace calvex::tunnel {

KeepaliveTimer::~KeepaliveTimer() {
  std::unique_lock lk(mu_);
  if (sleep_) sleep_->cancel();
  cv_.wait(lk, [&] { return !running_; });
}

KeepaliveTimer::Handle KeepaliveTimer::add(Send send) {
  bool start = false;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    jobs_[id] = std::make_shared<Send>(std::move(send));
    // Every interval is the same, so a new job is never due before the ones
    // already waiting: a sleeping timer need not be woken.
    due_.insert({clock_.steadyNow() + interval_, id});
    start = !running_;
    running_ = true;
  }
  if (start && !tasks_.spawn([this] { run(); })) {
    // No timer thread: the job runs without keepalives, and the next job
    // tries to start the timer again.
    std::lock_guard lk(mu_);
    running_ = false;
    cv_.notify_all();
  }
  return Handle(this, id);
}

void KeepaliveTimer::remove(uint64_t id) {
  std::unique_lock lk(mu_);
  jobs_.erase(id);
  cv_.wait(lk, [&] { return sending_ != id; });
  // The last job left: wake the timer so that its task ends now.
  if (jobs_.empty() && sleep_) sleep_->cancel();
}

void KeepaliveTimer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Entries of jobs that left are dropped on the way.
    while (!due_.empty() && !jobs_.count(due_.begin()->second)) due_.erase(due_.begin());
    if (jobs_.empty()) {
      due_.clear();
      running_ = false;
      cv_.notify_all();
      return;
    }
    auto [when, id] = *due_.begin();
    if (when > clock_.steadyNow()) {
      sleep_.emplace(withCancel(Context()));
      Context ctx = sleep_->ctx;
      lk.unlock();
      clock_.sleepUntil(ctx, when);
      lk.lock();
      sleep_.reset();
      continue;
    }
    due_.erase(due_.begin());
    std::shared_ptr<Send> send = jobs_[id];
    sending_ = id;
    lk.unlock();
    Sent sent = (*send)();
    lk.lock();
    sending_ = 0;
    cv_.notify_all();
    if (!jobs_.count(id)) continue;
    if (sent == Sent::kFailed) {
      jobs_.erase(id);
      continue;
    }
    SteadyTime now2 = clock_.steadyNow();
    if (sent == Sent::kNotNow) {
      due_.insert({now2 + interval_ / 100, id});
      continue;
    }
    // A send held up past its next turn does not cause a burst.
    due_.insert({std::max(when + interval_, now2), id});
  }
}

}  // namespace calvex::tunnel
