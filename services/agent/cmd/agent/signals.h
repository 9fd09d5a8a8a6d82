// SIGINT, SIGTERM and SIGHUP as the cancellation of a Context. SIGHUP (the
// terminal that started the agent was closed) stops it exactly as SIGTERM
// does, so it still shuts down cleanly.
//
// The constructor blocks the three signals in the calling thread, so every thread
// started afterwards inherits the block, and one watcher thread takes them
// with sigwait and cancels the context. Create it on the main thread before
// any other thread starts; child processes are started with the default
// handling restored (see packages/process). Destroying it stops the watcher;
// the signals stay blocked.
#pragma once

#include <csignal>
#include <thread>

#include "packages/core/context.h"

namespace calvex::agent {

class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_.ctx; }
  // Cancels the context as a signal would (the `stop` of an installed update).
  void stop() const { ctx_.cancel(); }
  // The signal that ended the context, 0 when none did.
  int signal() const { return got_.load(); }

 private:
  Cancelable ctx_;
  sigset_t set_{};
  std::atomic<int> got_{0};
  std::atomic<bool> closing_{false};
  std::thread watcher_;
};

}  // namespace calvex::agent
