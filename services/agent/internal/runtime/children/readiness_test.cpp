/*
 * Drives waitUntilReady on a worker thread against scripted seams and a FakeClock, so the test
 * thread decides when each pause ends. skipPauses waits for the loop to register its next sleep,
 * then advances the clock by exactly that length. The cases cover readiness after retries, a probe
 * cut at its limit, the deadline, a child that ends before or after a ready answer, cancellation,
 * and the optional per-round and on-ready checks.
 */
#include "services/agent/internal/runtime/children/readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "packages/core/clock_testing.h"

namespace calvex::runtime {
namespace {

using ::testing::ElementsAre;

// Seams whose answers the test scripts: probe n answers probes[n] (the last
// one repeats); "hang" blocks until the probe's context ends.
struct Script {
  enum Answer { kNotYet, kReady, kHang };
  std::vector<Answer> probes = {kReady};
  int exitAtCheck = -1;  // exited() turns true from this call on (0-based)
  std::atomic<int> probed{0}, checks{0}, kills{0}, forgets{0};

  ReadinessSeams seams() {
    ReadinessSeams s;
    s.probe = [this](const Context& ctx) {
      int n = probed++;
      // Probe numbers past the end of the script clamp to its last answer, so {kNotYet} answers
      // not-yet forever.
      Answer a = probes[std::min<size_t>(n, probes.size() - 1)];
      if (a == kHang) ctx.wait();
      return a == kReady;
    };
    // checks counts only when exitAtCheck is set. With exitAtCheck = 1 the first call sees 0 >= 1,
    // which is false, and every later call is true.
    s.exited = [this] { return exitAtCheck >= 0 && checks++ >= exitAtCheck; };
    s.kill = [this] { ++kills; };
    s.forget = [this] { ++forgets; };
    return s;
  }
};

// The sd-server schedule: a probe every 2 s for up to 300 s.
const ReadinessOptions kSdServer{.server = "sd-server", .timeout = 300s, .firstGap = 2s, .longestGap = 2s};

struct ReadinessTest : ::testing::Test {
  FakeClock clock;
  Script script;
  Cancelable caller = withCancel(Context());

  std::future<Status> start(ReadinessOptions opts = kSdServer) {
    return std::async(std::launch::async, [this, opts] {
      return waitUntilReady(caller.ctx, "flux/schnell", script.seams(), clock, opts);
    });
  }
  // Steps the clock over each of the next n pauses.
  size_t skipped = 0;
  void skipPauses(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Waits until the loop has made its skipped-th sleep call, then advances by that sleep's own
      // length, so the clock moves only as far as the code asked.
      ASSERT_TRUE(clock.waitForSleeps(Context(), ++skipped));
      clock.advance(clock.sleeps()[skipped - 1]);
    }
  }
};

TEST_F(ReadinessTest, NotYetThenReadyAtTheFirstReadyProbe) {
  script.probes = {Script::kNotYet, Script::kNotYet, Script::kReady, Script::kNotYet};
  auto done = start();
  skipPauses(2);
  Status st = done.get();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(script.probed, 3);
  EXPECT_THAT(clock.sleeps(), ElementsAre(2s, 2s));
  EXPECT_EQ(script.kills, 0);
}

TEST_F(ReadinessTest, AHangingProbeIsCutAfterTwoSeconds) {
  script.probes = {Script::kHang, Script::kReady};
  auto done = start();
  ASSERT_TRUE(clock.waitForTimerAt(Context(), SteadyTime(2s)));
  clock.advance(2s);  // ends the first probe
  skipPauses(1);
  ASSERT_TRUE(done.get());
  // 4 s is the first probe's 2 s limit plus one 2 s gap before the ready probe.
  EXPECT_EQ(clock.steadyNow(), SteadyTime(4s));
  EXPECT_EQ(script.probed, 2);
}

TEST_F(ReadinessTest, DeadlineKillsTheChild) {
  script.probes = {Script::kNotYet};
  auto done = start();
  // Each of the 150 pauses is 2 s. The last one starts at 298 s and is clamped to the 300 s
  // deadline.
  skipPauses(150);  // probes at 0, 2, ..., 298 s
  Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sd-server for flux/schnell did not become ready");
  EXPECT_EQ(script.probed, 150);
  EXPECT_EQ(clock.steadyNow(), SteadyTime(300s));
  EXPECT_EQ(script.kills, 1);
}

TEST_F(ReadinessTest, ChildThatEndsIsForgottenNotKilled) {
  // Ended before a probe said ready.
  script.probes = {Script::kNotYet};
  // The first round's exited() is false, so one not-yet probe and one pause happen. The second
  // round's check sees the end.
  script.exitAtCheck = 1;
  auto done = start();
  skipPauses(1);
  Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sd-server for flux/schnell exited during startup");
  EXPECT_EQ(script.forgets, 1);
  EXPECT_EQ(script.kills, 0);
}

TEST_F(ReadinessTest, AReadyAnswerFromAChildThatEndedIsNotOurs) {
  // The child gave up on its port; the answer came from whoever holds it.
  script.probes = {Script::kReady};
  // The exited() call before the probe is false and the one right after the ready answer is true,
  // so the ready answer is rejected.
  script.exitAtCheck = 1;
  Status st = start().get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sd-server for flux/schnell exited during startup");
  EXPECT_EQ(script.forgets, 1);
}

TEST_F(ReadinessTest, CancellationKillsTheChild) {
  script.probes = {Script::kNotYet};
  auto done = start();
  // Cancels only once the first pause has begun, so the wait ends through sleepUntil returning
  // false.
  ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
  caller.cancel();
  Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kErrCanceled));
  EXPECT_EQ(script.kills, 1);

  // Also while a probe hangs.
  Script hanging;
  hanging.probes = {Script::kHang};
  auto c = withCancel(Context());
  auto hung = std::async(std::launch::async,
                         [&] { return waitUntilReady(c.ctx, "m", hanging.seams(), clock, kSdServer); });
  while (hanging.probed == 0) std::this_thread::yield();
  c.cancel();
  st = hung.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kErrCanceled));
  EXPECT_EQ(hanging.kills, 1);
}

TEST_F(ReadinessTest, ChecksAndGapsForOtherServers) {
  // The llama-server schedule: fast first probes doubling to once a second,
  // a gate each round and a check once ready.
  script.probes = {Script::kNotYet, Script::kNotYet, Script::kNotYet, Script::kNotYet, Script::kNotYet,
                   Script::kNotYet, Script::kNotYet, Script::kReady};
  ReadinessOptions opts{.server = "llama-server", .timeout = 180s, .firstGap = 50ms, .longestGap = 1s};
  ReadinessSeams seams = script.seams();
  int rounds = 0;
  // The gate passes 99 rounds and only 8 run here, so it never refuses. It only counts rounds.
  seams.eachRound = [&]() -> Status { return ++rounds < 100 ? ok() : fail(Error("refused")); };
  seams.onReady = [] { return fail(Error("no GPU residency")); };
  auto done = std::async(std::launch::async, [&] { return waitUntilReady(caller.ctx, "m", seams, clock, opts); });
  skipPauses(7);
  Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no GPU residency");
  EXPECT_EQ(script.kills, 1);
  // Eight probes mean eight gate rounds. The failure comes from onReady, after readiness, and
  // still kills the child.
  EXPECT_EQ(rounds, 8);
  // 50 ms doubles up to 800 ms. The next doubling, 1600 ms, is capped at the 1 s longest gap.
  EXPECT_THAT(clock.sleeps(), ElementsAre(50ms, 100ms, 200ms, 400ms, 800ms, 1s, 1s));

  Script refused;
  ReadinessSeams gated = refused.seams();
  gated.eachRound = [] { return fail(Error("llama-server for m: load aborted mid-warmup")); };
  st = waitUntilReady(caller.ctx, "m", gated, clock, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "llama-server for m: load aborted mid-warmup");
  // A failing per-round check ends the wait before any probe is sent, and the child is killed.
  EXPECT_EQ(refused.probed, 0);
  EXPECT_EQ(refused.kills, 1);
}

}  // namespace
}  // namespace calvex::runtime
