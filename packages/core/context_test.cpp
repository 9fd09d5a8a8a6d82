/*
 * Tests cancellation reaching children, deadlines on the real and fake clocks, cancel
 * registrations, condition waits, FakeClock sleeps, and the Error and Result helpers.
 */
#include "packages/core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/core/result.h"

using namespace calvex;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto root = withCancel(Context());
  auto child = withCancel(root.ctx);
  auto grandchild = withTimeout(child.ctx, 1h, realClock());
  std::atomic<int> fired = 0;
  auto reg = grandchild.ctx.onCancel([&] { fired++; });
  EXPECT_FALSE(grandchild.ctx.done());
  // Cancelling the root with a custom cause passes that same error through the child to the
  // grandchild and runs its callback exactly once.
  root.cancel.cancel(Error("update installed"));
  EXPECT_TRUE(child.ctx.done());
  EXPECT_TRUE(grandchild.ctx.done());
  EXPECT_EQ(grandchild.ctx.err().message(), "update installed");
  EXPECT_EQ(fired.load(), 1);
  root.cancel.cancel();  // second cancel changes nothing
  EXPECT_EQ(root.ctx.err().message(), "update installed");
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto root = withCancel(Context());
  auto child = withCancel(root.ctx);
  child.cancel();
  EXPECT_TRUE(child.ctx.done());
  EXPECT_TRUE(is(child.ctx.err(), kErrCanceled));
  EXPECT_FALSE(root.ctx.done());
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  // sleepFor asks for ten seconds but the 30ms deadline wakes it, so it returns false well inside
  // the five-second bound.
  auto t = withTimeout(Context(), 30ms, realClock());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.ctx.sleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(is(t.ctx.err(), kErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto late = withTimeout(t.ctx, 1h, realClock());
  // The parent has already ended, so its link cancels the new child during construction.
  EXPECT_TRUE(late.ctx.done());
}

TEST(Context, DeadlineOnFakeClockEndsOnlyWhenTheClockReachesIt) {
  FakeClock clock;
  auto t = withTimeout(Context(), 15s, clock);
  // Waiting for the timer at now+15s makes sure the deadline is registered with the fake clock
  // before the test moves it.
  EXPECT_TRUE(clock.waitForTimerAt(Context(), clock.steadyNow() + 15s));
  auto child = withCancel(t.ctx);
  auto sooner = withTimeout(t.ctx, 5s, clock);
  auto later = withTimeout(t.ctx, 1h, clock);  // keeps the parent's earlier deadline
  EXPECT_EQ(later.ctx.remaining(), Duration(15s));
  // Advancing 5s fires only sooner's timer; t and the other children still have 10s left.
  clock.advance(5s);
  EXPECT_TRUE(is(sooner.ctx.err(), kErrDeadlineExceeded));
  EXPECT_FALSE(t.ctx.done());
  EXPECT_EQ(child.ctx.remaining(), Duration(10s));
  // The next 10s reaches t's deadline; child has no timer of its own and ends through its parent
  // link, while later has both its own timer and the link.
  clock.advance(10s);
  EXPECT_TRUE(is(t.ctx.err(), kErrDeadlineExceeded));
  EXPECT_TRUE(is(child.ctx.err(), kErrDeadlineExceeded));
  EXPECT_TRUE(later.ctx.done());
  // Already due when made: ended at once.
  EXPECT_TRUE(withDeadline(Context(), clock.steadyNow(), clock).ctx.done());
}

TEST(Context, RegistrationOnEndedContextRunsAtOnce) {
  auto c = withCancel(Context());
  c.cancel();
  bool ran = false;
  auto reg = c.ctx.onCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, ConditionWaitWakesOnCancelFromAnotherThread) {
  auto c = withCancel(Context());
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  std::unique_lock lk(mu);
  // The predicate never holds, so only the cancel from the other thread ends the wait, and
  // waitUntil then returns false.
  EXPECT_FALSE(waitUntil(c.ctx, cv, lk, [] { return false; }));
}

TEST(FakeClock, SleepEndsOnAdvanceOrCancel) {
  FakeClock clock;
  auto c = withCancel(Context());
  std::atomic<bool> result{false};
  std::jthread sleeper([&] { result = clock.sleep(c.ctx, 2s); });
  // Waiting for the sleep to register first means the advances cannot land before the sleeper has
  // fixed its end.
  ASSERT_TRUE(clock.waitForSleeps(c.ctx, 1));
  clock.advance(1s);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(result.load());
  EXPECT_EQ(clock.sleeps().front(), Duration(2s));

  std::jthread cancelled([&] { result = clock.sleep(c.ctx, 2s); });
  ASSERT_TRUE(clock.waitForSleeps(c.ctx, 2));
  // Cancel wakes the second sleeper through its stop token with no advance, so sleep returns
  // false.
  c.cancel();
  cancelled.join();
  EXPECT_FALSE(result.load());
}

TEST(Error, WrappingKeepsCauseAndDetail) {
  struct HttpDetail {
    int status;
  };
  Error base = Error::withDetail(HttpDetail{503}, "upstream busy");
  Error wrapped = wrapf(base.wrap("chat"), "job {}", 7);
  // Each wrap prefixes its text and a colon, outermost first, and as<> still finds the detail on
  // the innermost error.
  EXPECT_EQ(wrapped.message(), "job 7: chat: upstream busy");
  ASSERT_NE(as<HttpDetail>(wrapped), nullptr);
  EXPECT_EQ(as<HttpDetail>(wrapped)->status, 503);
  EXPECT_FALSE(is(wrapped, kErrCanceled));
  Error canceled = Error(kErrCanceled).wrap("download x");
  EXPECT_TRUE(is(canceled, kErrCanceled));
  EXPECT_EQ(canceled.message(), "download x: context canceled");
}

TEST(Result, ValueErrorAndTry) {
  auto half = [](int x) -> Result<int> {
    if (x % 2) return fail(errorf("{} is odd", x));
    return x / 2;
  };
  auto quarter = [&](int x) -> Result<int> {
    auto h = half(x);
    CALVEX_TRY(h);
    return half(*h);
  };
  EXPECT_EQ(*quarter(8), 2);
  // quarter(6) gets 3 from the first half, which then fails as odd, and that error is what quarter
  // returns.
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().message(), "3 is odd");
}
