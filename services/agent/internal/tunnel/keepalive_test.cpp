/*
 * These tests check KeepaliveTimer against a fake clock and a real TaskGroup: per-job cadence from
 * one shared task, the task ending when the last job leaves, removal of failed jobs, handle drops
 * waiting for a running send, and quick retries after kNotNow. Before advancing the clock, each
 * test waits for the timer's sleep, so the advance is seen by a timer that has already computed
 * its wake time.
 */
#include "services/agent/internal/tunnel/keepalive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "packages/core/clock_testing.h"
#include "services/agent/internal/tunnel/tunnel_testing.h"

using namespace std::chrono_literals;

namespace calvex::tunnel {
namespace {

// a is due at 5 s, 10 s and 15 s. b is added at 2 s, so it is due at 7 s. Once b's handle is
// dropped, only a keeps firing.
TEST(KeepaliveTimer, EachJobOnItsOwnCadenceFromOneTask) {
  FakeClock clock;
  TaskGroup tasks;
  KeepaliveTimer timer(clock, 5s, tasks);
  std::atomic<int> a{0}, b{0};
  auto ha = timer.add([&] { return ++a, KeepaliveTimer::Sent::kYes; });
  // Advancing earlier could happen before the timer read the clock, and that would shift every due
  // time.
  ASSERT_TRUE(clock.waitForSleeps(withTimeout(Context(), 10s, realClock()).ctx, 1));
  clock.advance(2s);
  auto hb = std::make_optional(timer.add([&] { return ++b, KeepaliveTimer::Sent::kYes; }));  // due at 7 s
  clock.advance(3s);                                                    // 5 s
  ASSERT_TRUE(eventually([&] { return a == 1; }));
  EXPECT_EQ(b, 0);
  clock.advance(2s);  // 7 s
  ASSERT_TRUE(eventually([&] { return b == 1; }));
  EXPECT_EQ(a, 1);
  // Both jobs are served by the one timer task that the first add started.
  EXPECT_EQ(tasks.running(), 1u);  // one timer for both jobs
  // b is dropped right after its first send. Its next entry, due at 12 s, is discarded when it
  // reaches the front.
  hb.reset();
  clock.advance(3s);  // 10 s: a again, b gone
  ASSERT_TRUE(eventually([&] { return a == 2; }));
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return a == 3; }));
  EXPECT_EQ(b, 1);
}

TEST(KeepaliveTimer, LastJobLeavingEndsTheTaskWithoutWaitingForTheClock) {
  FakeClock clock;
  TaskGroup tasks;
  KeepaliveTimer timer(clock, 5s, tasks);
  {
    // The handle is dropped at the end of the block. remove() cancels the timer's sleep, so the
    // task ends with no clock advance.
    auto h = timer.add([] { return KeepaliveTimer::Sent::kYes; });
    ASSERT_TRUE(clock.waitForSleeps(withTimeout(Context(), 10s, realClock()).ctx, 1));
  }
  EXPECT_TRUE(eventually([&] { return tasks.running() == 0; }));
  // A later job starts it again.
  std::atomic<int> n{0};
  auto h = timer.add([&] { return ++n, KeepaliveTimer::Sent::kYes; });
  // The count is two because the first task's sleep is still counted. The second add had to start
  // a new timer task.
  ASSERT_TRUE(clock.waitForSleeps(withTimeout(Context(), 10s, realClock()).ctx, 2));
  clock.advance(5s);
  EXPECT_TRUE(eventually([&] { return n == 1; }));
}

// The failing job runs once at 5 s and is erased on kFailed. The slow job blocks inside its send
// until release is set.
TEST(KeepaliveTimer, FailedSendStopsThatJobAndDroppingWaitsForARunningSend) {
  FakeClock clock;
  TaskGroup tasks;
  KeepaliveTimer timer(clock, 5s, tasks);
  std::atomic<int> failing{0};
  auto hf = timer.add([&] { return ++failing, KeepaliveTimer::Sent::kFailed; });
  std::atomic<bool> inSend{false}, release{false}, returned{false};
  std::optional<KeepaliveTimer::Handle> slow;
  slow.emplace(timer.add([&] {
    inSend = true;
    while (!release) std::this_thread::sleep_for(1ms);
    returned = true;
    return KeepaliveTimer::Sent::kYes;
  }));
  ASSERT_TRUE(clock.waitForSleeps(withTimeout(Context(), 10s, realClock()).ctx, 1));
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return inSend.load(); }));
  // The drop runs on another thread because remove() blocks until the running send returns.
  std::thread dropper([&] { slow.reset(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);  // still inside send: the drop waits
  release = true;
  dropper.join();
  EXPECT_TRUE(returned);
  // Two more intervals pass, and the failed job is not called again.
  clock.advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(failing, 1);
}

TEST(KeepaliveTimer, NotNowIsTriedAgainShortly) {
  FakeClock clock;
  TaskGroup tasks;
  KeepaliveTimer timer(clock, 5s, tasks);
  std::atomic<int> tries{0};
  auto h = timer.add([&] { return ++tries < 3 ? KeepaliveTimer::Sent::kNotNow : KeepaliveTimer::Sent::kYes; });
  ASSERT_TRUE(clock.waitForSleeps(withTimeout(Context(), 10s, realClock()).ctx, 1));
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return tries == 1; }));
  for (int i = 2; i <= 3; ++i) {
    ASSERT_TRUE(clock.waitForSleeps(withTimeout(Context(), 10s, realClock()).ctx, size_t(i)));
    EXPECT_EQ(clock.sleeps().back(), 50ms);
    clock.advance(50ms);
    ASSERT_TRUE(eventually([&] { return tries == i; }));
  }
  // Sent: back to the full interval.
  ASSERT_TRUE(clock.waitForSleeps(withTimeout(Context(), 10s, realClock()).ctx, 4));
  EXPECT_EQ(clock.sleeps().back(), 5s);
}

}  // namespace
}  // namespace calvex::tunnel
