#include "services/agent/internal/tunnel/tasks.h"

namespace calvex::tunnel {

void TaskGroup::spawn(std::function<void()> f) {
  reap();
  std::lock_guard lk(mu_);
  uint64_t id = next_++;
  // The thread's last step takes mu_, so it cannot hand itself over before it
  // is stored below.
  live_[id] = std::thread([this, id, f = std::move(f)] {
    f();
    std::lock_guard lk2(mu_);
    auto it = live_.find(id);
    finished_.push_back(std::move(it->second));
    live_.erase(it);
    cv_.notify_all();
  });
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
    cv_.wait(lk, [&] { return live_.empty(); });
  }
  reap();
}

size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

}  // namespace calvex::tunnel
