#include "packages/core/context.h"

#include <map>
#include <thread>

namespace calvex {

struct Context::State {
  std::stop_source source;
  mutable std::mutex mu;
  Error err;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while linked
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;

  void cancel(Error cause) {
    {
      std::lock_guard lk(mu);
      if (source.stop_requested()) return;
      err = std::move(cause);
    }
    source.request_stop();
  }
  Error error() const {
    std::lock_guard lk(mu);
    return err;
  }
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives static contexts
    return *t;
  }
  void add(SteadyTime when, const std::shared_ptr<Context::State>& s) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    bool earliest = entries_.empty() || when < entries_.begin()->first;
    entries_.emplace(when, s);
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
      std::weak_ptr<Context::State> w = it->second;
      entries_.erase(it);
      lk.unlock();
      if (auto s = w.lock()) s->cancel(Error(kDeadlineExceeded));
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> entries_;
  std::thread thread_;
};

}  // namespace

struct ContextFactory {
  static WithCancel make(const Context& parent, std::optional<SteadyTime> deadline) {
    auto s = std::make_shared<Context::State>();
    auto pd = parent.deadline();
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    s->deadline = deadline;
    if (parent.state_) {
      s->parent = parent.state_;
      Context::State* raw = s.get();
      std::weak_ptr<Context::State> parentWeak = parent.state_;
      s->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
          parent.token_, std::function<void()>([raw, parentWeak] {
            auto p = parentWeak.lock();
            raw->cancel(p ? p->error() : Error(kCanceled));
          }));
    }
    if (deadline && !s->source.stop_requested()) {
      if (*deadline <= std::chrono::steady_clock::now()) {
        s->cancel(Error(kDeadlineExceeded));
      } else {
        DeadlineTimer::instance().add(*deadline, s);
      }
    }
    WithCancel out{Context(s), CancelHandle()};
    out.cancel.state_ = s;
    return out;
  }
};

Context::Context() = default;
Context::Context(std::shared_ptr<State> s) : state_(std::move(s)), token_(state_->source.get_token()) {}

Error Context::err() const {
  if (!state_) return Error(kCanceled);
  return state_->error();
}

std::optional<SteadyTime> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
}

std::unique_ptr<Context::Registration> Context::onCancel(std::function<void()> f) const {
  return std::make_unique<Registration>(token_, std::move(f));
}

bool Context::sleepFor(Duration d) const {
  if (d <= Duration::zero()) return !done();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, token_, d, [] { return false; }) && !done();
}

void Context::wait() const {
  if (!token_.stop_possible()) {
    // The background context never ends; nothing would wake us.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, token_, [] { return false; });
}

void CancelHandle::cancel() const {
  if (state_) state_->cancel(Error(kCanceled));
}

void CancelHandle::cancel(Error cause) const {
  if (state_) state_->cancel(std::move(cause));
}

WithCancel withCancel(const Context& parent) { return ContextFactory::make(parent, std::nullopt); }
WithCancel withDeadline(const Context& parent, SteadyTime deadline) {
  return ContextFactory::make(parent, deadline);
}
WithCancel withTimeout(const Context& parent, Duration timeout) {
  return ContextFactory::make(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace calvex
