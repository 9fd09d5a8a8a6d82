// Wakeup: a descriptor that one thread makes readable to end another
// thread's poll() early (a cancelled Context, a stream closed from elsewhere,
// a worker that finished).
//
// Poll fd() for POLLIN beside the descriptors you wait on; signal() from any
// thread (it is async-signal-safe) makes it readable until drain(). Signals
// do not count: several before one drain() wake once. On Linux it is one
// eventfd; elsewhere a non-blocking pipe.
#pragma once

#include "packages/core/result.h"

namespace calvex {

class Wakeup {
 public:
  // The system's kind (eventfd on Linux, a pipe elsewhere).
  static Result<Wakeup> open();
  // The portable kind: a non-blocking, close-on-exec pipe.
  static Result<Wakeup> openPipe();

  Wakeup(Wakeup&& o) noexcept;
  Wakeup& operator=(Wakeup&& o) noexcept;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // The descriptor to poll for POLLIN.
  int fd() const { return readFd_; }
  void signal() const;
  // Makes fd() unreadable again until the next signal().
  void drain() const;

 private:
  Wakeup(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  void reset();
  int readFd_ = -1;
  int writeFd_ = -1;  // the same descriptor as readFd_ for an eventfd
};

}  // namespace calvex
