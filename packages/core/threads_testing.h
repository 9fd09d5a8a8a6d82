// Test helper: while a NoNewThreads lives, starting a thread anywhere in this
// process fails (std::thread throws std::system_error, pthread_create returns
// EAGAIN), as it does when the process or the machine has run out of
// threads. Threads already running go on as before.
//
//   NoNewThreads none;
//   if (!none.active()) GTEST_SKIP() << "cannot refuse threads here";
//   EXPECT_FALSE(group.spawn([] {}));
//
// It works by making the default stack of new threads larger than any
// address space can map, so only code that starts threads with its own
// stack size escapes it.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace calvex::testing {

class NoNewThreads {
 public:
  NoNewThreads() {
#if defined(__linux__)
    if (pthread_getattr_default_np(&old_) != 0) return;
    haveOld_ = true;
    pthread_attr_t huge;
    if (pthread_getattr_default_np(&huge) != 0) return;
    pthread_attr_setstacksize(&huge, size_t(1) << 46);
    active_ = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
#endif
  }
  ~NoNewThreads() {
#if defined(__linux__)
    if (active_) pthread_setattr_default_np(&old_);
    if (haveOld_) pthread_attr_destroy(&old_);
#endif
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool haveOld_ = false;
#if defined(__linux__)
  pthread_attr_t old_{};
#endif
};

}  // namespace calvex::testing
