// Context: cancellation and deadlines handed into every blocking operation.
//
// A Context is a cheap, copyable handle. Cancelling it (or reaching its
// deadline, or cancelling its parent) ends it and every child derived from
// it; err() then says why. Blocking code waits on it in one of three ways:
//   - poll done() between short steps (curl progress callbacks);
//   - wait on a std::condition_variable_any with stopToken(), which wakes the
//     waiter on cancellation without a lost-wakeup race;
//   - register onCancel() to unblock something else (close a socket, signal
//     a child process).
// All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "packages/core/error.h"

namespace calvex {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock;  // clock.h

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  bool done() const { return token_.stop_requested(); }
  // Why the context ended: kErrCanceled, kErrDeadlineExceeded or the cause given to
  // cancel(). Only meaningful once done() is true.
  Error err() const;
  // The deadline, measured on the clock it was set with (see withDeadline).
  std::optional<SteadyTime> deadline() const;
  // Time left before the deadline by that clock; nullopt when there is none.
  std::optional<Duration> remaining() const;

  std::stop_token stopToken() const { return token_; }

  // Runs f once when the context ends: at once, in this thread, when it has
  // already ended. Keep the returned registration alive as long as f may run;
  // destroying it unregisters f, waiting for a run already under way.
  using Registration = std::stop_callback<std::function<void()>>;
  [[nodiscard]] std::unique_ptr<Registration> onCancel(std::function<void()> f) const;

  // Blocks until the context ends or d passes. True when d passed, false when
  // the context ended first.
  bool sleepFor(Duration d) const;
  // Blocks until the context ends.
  void wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s);
  friend class CancelHandle;
  friend struct ContextFactory;
  std::shared_ptr<State> state_;
  std::stop_token token_;
};

// Ends the context it came with. Copyable; cancelling twice is harmless.
class CancelHandle {
 public:
  CancelHandle() = default;
  void operator()() const { cancel(); }
  void cancel() const;
  void cancel(Error cause) const;

 private:
  friend struct ContextFactory;
  std::shared_ptr<Context::State> state_;
};

struct Cancelable {
  Context ctx;
  CancelHandle cancel;
};

Cancelable withCancel(const Context& parent);
// Deadlines are measured on the Clock given: code that takes a Clock for its
// sleeps gives it here too, so a FakeClock drives its deadlines, and code
// that waits on the outside world in real time gives realClock(). A child
// keeps its parent's earlier deadline when both are on the same clock; a
// parent's deadline on another clock still ends the child, as any
// cancellation of the parent does. The clock must outlive the contexts made
// with it.
Cancelable withDeadline(const Context& parent, SteadyTime deadline, const Clock& clock);
Cancelable withTimeout(const Context& parent, Duration timeout, const Clock& clock);

// Waits on cv until pred() holds or ctx ends. Returns pred()'s final value.
template <class Lock, class Pred>
bool waitUntil(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  return cv.wait(lock, ctx.stopToken(), pred);
}

}  // namespace calvex
