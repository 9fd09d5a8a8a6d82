/*
 * Implements contexts as shared State objects, each holding a stop_source, the first error that
 * ended it and an optional deadline with its clock. ContextFactory builds a child, links it to its
 * parent with a stop_callback so the parent's end cancels it with the parent's error, and has the
 * clock cancel it with kErrDeadlineExceeded when its deadline falls due. Context and CancelHandle
 * share one State, so a handle ends every copy of its context.
 */
#include "packages/core/context.h"

#include <thread>

#include "packages/core/clock.h"

namespace calvex {

struct Context::State {
  std::stop_source source;
  mutable std::mutex mu;
  Error err;
  std::optional<SteadyTime> deadline;
  const Clock* clock = nullptr;  // the clock the deadline is measured on
  std::shared_ptr<State> parent;  // keeps the parent's source alive while linked
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;

  void cancel(Error cause) {
    {
      std::lock_guard lk(mu);
      // The first cause wins: later cancels leave err and the stop request untouched.
      if (source.stop_requested()) return;
      err = std::move(cause);
    }
    // Stop is requested after mu is released because it runs each child's link synchronously, and
    // that link calls error() on this state, which would deadlock on mu.
    source.request_stop();
  }
  Error error() const {
    std::lock_guard lk(mu);
    return err;
  }
};


struct ContextFactory {
  static Cancelable make(const Context& parent, std::optional<SteadyTime> deadline, const Clock& clock) {
    auto s = std::make_shared<Context::State>();
    // A parent's deadline on another clock cannot be compared with ours; it
    // still ends this context through the parent link.
    if (parent.state_ && parent.state_->deadline && parent.state_->clock == &clock) {
      // Example: parent due at now+15s on the same clock, child asking for now+1h: the child keeps
      // now+15s.
      if (!deadline || *parent.state_->deadline < *deadline) deadline = parent.state_->deadline;
    }
    if (deadline) {
      s->deadline = deadline;
      s->clock = &clock;
    } else if (parent.state_) {
      s->deadline = parent.state_->deadline;
      s->clock = parent.state_->clock;
    }
    if (parent.state_) {
      s->parent = parent.state_;
      Context::State* raw = s.get();
      std::weak_ptr<Context::State> parentWeak = parent.state_;
      s->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
          parent.token_, std::function<void()>([raw, parentWeak] {
            // The link holds only raw and a weak parent pointer; raw stays valid because the link
            // is owned by this state. A parent state already gone yields kErrCanceled instead of
            // its error.
            auto p = parentWeak.lock();
            raw->cancel(p ? p->error() : Error(kErrCanceled));
          }));
    }
    // Constructing the link runs its callback at once when the parent has already ended, so such a
    // child is born done and needs no timer.
    if (deadline && !s->source.stop_requested()) {
      std::weak_ptr<Context::State> w = s;
      // The timer holds only a weak pointer, so a pending deadline does not keep a dropped context
      // alive.
      clock.callAt(*deadline, [w] {
        if (auto live = w.lock()) live->cancel(Error(kErrDeadlineExceeded));
      });
    }
    Cancelable out{Context(s), CancelHandle()};
    out.cancel.state_ = s;
    return out;
  }
};

Context::Context() = default;
Context::Context(std::shared_ptr<State> s) : state_(std::move(s)), token_(state_->source.get_token()) {}

Error Context::err() const {
  if (!state_) return Error(kErrCanceled);
  return state_->error();
}

std::optional<SteadyTime> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - state_->clock->steadyNow());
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
  if (state_) state_->cancel(Error(kErrCanceled));
}

void CancelHandle::cancel(Error cause) const {
  if (state_) state_->cancel(std::move(cause));
}

Cancelable withCancel(const Context& parent) {
  return ContextFactory::make(parent, std::nullopt, realClock());
}
Cancelable withDeadline(const Context& parent, SteadyTime deadline, const Clock& clock) {
  return ContextFactory::make(parent, deadline, clock);
}
Cancelable withTimeout(const Context& parent, Duration timeout, const Clock& clock) {
  return ContextFactory::make(parent, clock.steadyNow() + timeout, clock);
}

}  // namespace calvex
