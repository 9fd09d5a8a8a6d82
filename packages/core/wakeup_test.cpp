#include "packages/core/wakeup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace calvex {
namespace {

bool readable(const Wakeup& w, int timeoutMs = 0) {
  pollfd p{w.fd(), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST(Wakeup, SignalWakesAPollUntilDrainedForBothKinds) {
  for (auto open : {&Wakeup::open, &Wakeup::openPipe}) {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message();
    Wakeup w = std::move(*opened);
    EXPECT_TRUE(::fcntl(w.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(readable(w));
    w.signal();
    w.signal();
    EXPECT_TRUE(readable(w));
    w.drain();
    EXPECT_FALSE(readable(w));  // two signals, one wake

    // From another thread, into a poll that is already waiting.
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      w.signal();
    });
    EXPECT_TRUE(readable(w, 10000));
    t.join();

    // Many signals never block the signalling thread, even for a pipe.
    for (int i = 0; i < 100000; ++i) w.signal();
    w.drain();
    EXPECT_FALSE(readable(w));
  }
}

}  // namespace
}  // namespace calvex
