#include "packages/core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include <thread>

#include "packages/core/clock_testing.h"
#include "packages/core/eventually_testing.h"

using namespace std::chrono_literals;

namespace calvex {
namespace {

TEST(TaskGroup, ReusesIdleThreadsAndEndsThemAllOnWait) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    g.spawn([&] {
      ++ran;
      done.count_down();
    });
    done.wait();
    // A task counts as ended once its thread is idle, and the next spawn
    // takes that thread: one thread serves every task.
    while (g.running() != 0) std::this_thread::yield();
    EXPECT_EQ(g.threads(), 1u);
  }
  g.wait();
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(g.running(), 0u);
  EXPECT_EQ(g.threads(), 0u);
}

TEST(TaskGroup, TasksThatWaitForEachOtherAllGetAThread) {
  TaskGroup g;
  constexpr int kTasks = 16;
  std::latch all(kTasks);
  // Each task waits until every other has started: deadlocks unless each runs
  // on its own thread, idle threads or not.
  g.spawn([] {});
  for (int i = 0; i < kTasks; ++i) g.spawn([&] { all.arrive_and_wait(); });
  g.wait();
  EXPECT_EQ(g.threads(), 0u);
}

TEST(TaskGroup, IdleThreadLeavesAfterIdleTime) {
  TaskGroup g(20ms);
  g.spawn([] {});
  EXPECT_TRUE(eventually([&] { return g.threads() == 0; }));
  // The group still works after its threads left.
  std::atomic<bool> ran{false};
  g.spawn([&] { ran = true; });
  g.wait();
  EXPECT_TRUE(ran);
}

// The idle time is the group's clock's: a thread stays until it has passed.
TEST(TaskGroup, IdleTimeIsMeasuredOnTheGroupsClock) {
  FakeClock clock;
  TaskGroup g(10s, clock);
  g.spawn([] {});
  ASSERT_TRUE(eventually([&] { return g.running() == 0; }));
  // Its idle wait is a timer on the clock; nothing else ends it.
  ASSERT_TRUE(clock.waitForTimers(withTimeout(Context(), 30s, realClock()).ctx, 1));
  EXPECT_EQ(g.threads(), 1u);
  clock.advance(10s);
  EXPECT_TRUE(eventually([&] { return g.threads() == 0; }));
  g.wait();
}

}  // namespace
}  // namespace calvex
