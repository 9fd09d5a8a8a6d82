/*
 * Blocks SIGINT, SIGTERM and SIGHUP, then one watcher thread takes each with sigwait, records it
 * in got_ and cancels the context. The destructor sets closing_ before sending SIGTERM, so the
 * watcher returns instead of cancelling.
 */
#include "services/agent/cmd/agent/signals.h"

#include <pthread.h>

namespace calvex::agent {

SignalContext::SignalContext() : ctx_(withCancel(Context())) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  watcher_ = std::thread([this] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (closing_.load()) return;
      got_.store(sig);
      ctx_.cancel();
    }
  });
}

SignalContext::~SignalContext() {
  closing_.store(true);
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
}

}  // namespace calvex::agent
