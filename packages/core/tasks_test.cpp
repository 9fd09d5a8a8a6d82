#include "packages/core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include <thread>

#include "packages/core/clock_testing.h"
#include "packages/core/eventually_testing.h"
#include "packages/core/threads_testing.h"

using namespace std::chrono_literals;

namespace calvex {
namespace {

TEST(TaskGroup, ReusesIdleThreadsAndEndsThemAllOnWait) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    ASSERT_TRUE(g.spawn([&] {
      ++ran;
      done.count_down();
    }));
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
  ASSERT_TRUE(g.spawn([] {}));
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(g.spawn([&] { all.arrive_and_wait(); }));
  g.wait();
  EXPECT_EQ(g.threads(), 0u);
}

TEST(TaskGroup, IdleThreadLeavesAfterIdleTime) {
  TaskGroup g(20ms);
  ASSERT_TRUE(g.spawn([] {}));
  EXPECT_TRUE(eventually([&] { return g.threads() == 0; }));
  // The group still works after its threads left.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(g.spawn([&] { ran = true; }));
  g.wait();
  EXPECT_TRUE(ran);
}

// The idle time is the group's clock's: a thread stays until it has passed.
TEST(TaskGroup, IdleTimeIsMeasuredOnTheGroupsClock) {
  FakeClock clock;
  TaskGroup g(10s, clock);
  ASSERT_TRUE(g.spawn([] {}));
  ASSERT_TRUE(eventually([&] { return g.running() == 0; }));
  // Its idle wait is a timer on the clock; nothing else ends it.
  ASSERT_TRUE(clock.waitForTimers(withTimeout(Context(), 30s, realClock()).ctx, 1));
  EXPECT_EQ(g.threads(), 1u);
  clock.advance(10s);
  EXPECT_TRUE(eventually([&] { return g.threads() == 0; }));
  g.wait();
}

// Out of threads: spawn says so instead of throwing and runs nothing; the
// group keeps no trace of the attempt, so it works again (and wait()
// returns) once threads can start.
TEST(TaskGroup, SpawnFailsAsAValueWhenNoThreadCanStart) {
  TaskGroup g;
  std::atomic<int> ran{0};
  {
    testing::NoNewThreads none;
    if (!none.active()) GTEST_SKIP() << "threads cannot be refused on this system";
    auto st = g.spawn([&] { ++ran; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("start task: ", 0), 0u) << st.error().message();
  }
  EXPECT_EQ(g.running(), 0u);
  EXPECT_EQ(g.threads(), 0u);
  ASSERT_TRUE(g.spawn([&] { ++ran; }));
  g.wait();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace calvex
