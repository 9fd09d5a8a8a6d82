#include "packages/core/tasks.h"

#include <system_error>

namespace calvex {

Status TaskGroup::spawn(std::function<void()> f) {
  reap();
  std::lock_guard lk(mu_);
  if (idle_ > queue_.size()) {
    // Every queued task has an idle thread on its way; one is left for f.
    ++running_;
    queue_.push_back(std::move(f));
    work_.notify_one();
    return ok();
  }
  uint64_t id = next_;
  // The thread's last step takes mu_, so it cannot hand itself over before it
  // is stored below.
  std::thread t;
  try {
    t = std::thread([this, id, f = std::move(f)]() mutable { work(id, std::move(f)); });
  } catch (const std::system_error& e) {
    return fail(errorf("start task: {}", e.what()));
  }
  ++next_;
  ++running_;
  threads_.emplace(id, std::move(t));
  return ok();
}

void TaskGroup::work(uint64_t id, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // the task's captures go before it counts as ended
    std::unique_lock lk(mu_);
    --running_;
    done_.notify_all();
    ++idle_;
    // The idle time ends by the clock: its deadline ends this context.
    Cancelable idle = withTimeout(Context(), idleTime_, clock_);
    bool got = work_.wait(lk, idle.ctx.stopToken(), [&] { return !queue_.empty() || retiring_; });
    --idle_;
    if (!got || queue_.empty()) {
      auto it = threads_.find(id);
      finished_.push_back(std::move(it->second));
      threads_.erase(it);
      done_.notify_all();
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

void TaskGroup::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void TaskGroup::wait() {
  {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return running_ == 0; });
    retiring_ = true;
    work_.notify_all();
    done_.wait(lk, [&] { return threads_.empty(); });
    retiring_ = false;
  }
  reap();
}

size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

size_t TaskGroup::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

}  // namespace calvex
