#include "services/agent/internal/platform/sleep_inhibitor.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/core/files.h"
#include "packages/core/text.h"
#include "packages/process/process_testing.h"
#include "services/agent/internal/platform/fake_tools_testing.h"

namespace calvex::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The test process's environment as the fakes left it.
process::Environment env() { return process::testing::currentEnvironment(); }

// The fake systemd-inhibit and caffeinate record each hold under dir_/holds
// by the pid of the process that holds it.
class SleepHolds : public FakeTools {
 protected:
  void SetUp() override {
    FakeTools::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "calvex-inhibit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    set("FAKE_INHIBIT_DIR", dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    FakeTools::TearDown();
  }
  // What each hold whose holder still runs was taken with, by pid.
  std::map<pid_t, std::string> liveHolds() {
    std::map<pid_t, std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_ + "/holds", ec), end; !ec && it != end; it.increment(ec)) {
      pid_t pid = std::stoi(it->path().filename().string());
      if (::kill(pid, 0) == 0) out[pid] = std::string(trimSpace(readFile(it->path().string()).value_or("")));
    }
    return out;
  }
  std::string dir_;
};

// A hold taken through either system's tool lasts until it is let go.
TEST_F(SleepHolds, HeldUntilLetGo) {
  struct Case {
    HolderTool tool;
    const char* recorded;
  } cases[] = {{logindHolder(), "sleep:idle block"}, {powerAssertionHolder(), "PreventUserIdleSystemSleep"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool.name);
    ToolSleepInhibitor inhibitor(c.tool, env());
    auto hold = inhibitor.hold(Context());
    ASSERT_TRUE(hold) << hold.error().message();
    auto held = liveHolds();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->second, c.recorded);
    EXPECT_TRUE((*hold)->alive());
    hold->reset();
    EXPECT_TRUE(liveHolds().empty());
  }
}

// A holder that dies on its own takes the hold with it; the hold says so.
TEST_F(SleepHolds, KilledHolderIsNoHold) {
  ToolSleepInhibitor inhibitor(logindHolder(), env());
  auto hold = inhibitor.hold(Context());
  ASSERT_TRUE(hold);
  auto held = liveHolds();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(::kill(held.begin()->first, SIGKILL), 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((*hold)->alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*hold)->alive());
}

TEST_F(SleepHolds, WithoutLoginManagerOrToolNothingIsHeld) {
  set("FAKE_INHIBIT_NO_BUS", "1");
  auto refused = ToolSleepInhibitor(logindHolder(), env()).hold(Context());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kErrNoSleepControl));
  EXPECT_EQ(refused.error().message(),
            "systemd-inhibit: Failed to inhibit: Could not activate remote peer: activation request failed: "
            "unknown unit.");

  auto missing = ToolSleepInhibitor(HolderTool{"calvex-no-such-holder", {}}, env()).hold(Context());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kErrNoSleepControl));
  EXPECT_THAT(missing.error().message(), HasSubstr("calvex-no-such-holder: "));

  // A tool that ends without a word.
  auto silent = ToolSleepInhibitor(HolderTool{"true", {}}, env()).hold(Context());
  ASSERT_FALSE(silent);
  EXPECT_TRUE(is(silent.error(), kErrNoSleepControl));
  EXPECT_EQ(silent.error().message(), "true: ended without taking the hold");
  EXPECT_TRUE(liveHolds().empty());
}

// A login manager that never answers is given up at the limit; the run's end
// gives it up at once.
TEST_F(SleepHolds, UnansweredHoldIsGivenUp) {
  set("FAKE_INHIBIT_HANG", "1");
  FakeClock clock;
  ToolSleepInhibitor inhibitor(logindHolder(), env(), clock, 10s);
  auto pending = std::async(std::launch::async, [&] { return inhibitor.hold(Context()); });
  ASSERT_TRUE(clock.waitForTimerAt(Context(), clock.steadyNow() + 10s));
  clock.advance(10s);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(r.error().message(), "systemd-inhibit: waiting for the hold: context deadline exceeded");

  auto [ctx, cancel] = withCancel(Context());
  pending = std::async(std::launch::async, [&, ctx = ctx] { return inhibitor.hold(ctx); });
  ASSERT_TRUE(clock.waitForTimers(Context(), 1));
  cancel();
  r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrCanceled));
}

}  // namespace
}  // namespace calvex::platform
