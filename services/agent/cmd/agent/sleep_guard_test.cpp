#include "services/agent/cmd/agent/sleep_guard.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "packages/telemetry/log_lines_testing.h"

using namespace calvex;
using namespace calvex::agent;
using namespace std::chrono_literals;

namespace {

// An inhibitor that counts its holds. It can refuse (as without a login
// manager), or keep hold() waiting until let through or cancelled.
class FakeInhibitor final : public platform::SleepInhibitor {
 public:
  class FakeHold final : public platform::SleepHold {
   public:
    explicit FakeHold(FakeInhibitor& owner) : owner_(owner) {}
    ~FakeHold() override { owner_.change([&] { --owner_.live_; }); }
    bool alive() const override { return true; }

   private:
    FakeInhibitor& owner_;
  };

  Result<std::unique_ptr<platform::SleepHold>> hold(const Context& ctx) override {
    std::unique_lock lk(mu_);
    ++asked_;
    cv_.notify_all();
    if (!waitUntil(ctx, cv_, lk, [&] { return !stall_; })) return fail(ctx.err());
    if (refuse_) return fail(Error(platform::kErrNoSleepControl, "systemd-inhibit: Failed to connect to bus"));
    ++live_;
    ++taken_;
    cv_.notify_all();
    return std::unique_ptr<platform::SleepHold>(std::make_unique<FakeHold>(*this));
  }

  template <class F>
  void change(F f) {
    std::lock_guard lk(mu_);
    f();
    cv_.notify_all();
  }
  // Waits (a few seconds at most) until pred holds of (asked, taken, live).
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return pred(asked_, taken_, live_); });
  }
  void refuse(bool r) { change([&] { refuse_ = r; }); }
  void stall(bool s) { change([&] { stall_ = s; }); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int asked_ = 0, taken_ = 0, live_ = 0;
  bool refuse_ = false, stall_ = false;
};

// The guard acts on its own task: its state follows within a few seconds.
bool shows(const SleepGuard& guard, std::string_view state) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (guard.state() != state) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct SleepGuardTest : ::testing::Test {
  std::shared_ptr<FakeInhibitor> inhibitor = std::make_shared<FakeInhibitor>();
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("info", {lines});
};

// Held from the first job to the end of the last, once per busy spell; the
// end of the run lets go of a hold still in force.
TEST_F(SleepGuardTest, HeldOnlyWhileJobsAreInFlight) {
  auto guard = std::make_unique<SleepGuard>(inhibitor, log);
  EXPECT_EQ(guard->state(), "released");
  for (int64_t n : {1, 2, 3, 2}) guard->inflightChanged(n);
  ASSERT_TRUE(shows(*guard, "held"));
  EXPECT_TRUE(inhibitor->waitFor([](int, int taken, int live) { return taken == 1 && live == 1; }));
  guard->inflightChanged(1);
  guard->inflightChanged(0);
  ASSERT_TRUE(inhibitor->waitFor([](int, int, int live) { return live == 0; }));
  EXPECT_TRUE(shows(*guard, "released"));

  guard->inflightChanged(1);
  ASSERT_TRUE(inhibitor->waitFor([](int, int taken, int live) { return taken == 2 && live == 1; }));
  guard.reset();
  EXPECT_TRUE(inhibitor->waitFor([](int asked, int taken, int live) { return asked == 2 && taken == 2 && live == 0; }));
}

// A spell that ends while the hold is being taken lets go of it as soon as
// it comes; the end of the run cuts short a hold that does not come.
TEST_F(SleepGuardTest, SpellEndingWhileTheHoldIsTakenLetsGo) {
  SleepGuard guard(inhibitor, log);
  inhibitor->stall(true);
  guard.inflightChanged(1);
  ASSERT_TRUE(inhibitor->waitFor([](int asked, int, int) { return asked == 1; }));
  guard.inflightChanged(0);
  inhibitor->stall(false);
  ASSERT_TRUE(inhibitor->waitFor([](int, int taken, int live) { return taken == 1 && live == 0; }));
  EXPECT_TRUE(shows(guard, "released"));

  auto stalled = std::make_unique<SleepGuard>(inhibitor, log);
  inhibitor->stall(true);
  stalled->inflightChanged(1);
  ASSERT_TRUE(inhibitor->waitFor([](int asked, int, int) { return asked == 2; }));
  stalled.reset();  // returns: the hold was given up
  EXPECT_TRUE(inhibitor->waitFor([](int, int taken, int live) { return taken == 1 && live == 0; }));
}

// Without a login manager the node says so once and goes on; each busy
// spell tries again, and a later success shows.
TEST_F(SleepGuardTest, NoLoginManagerIsSaidOnce) {
  SleepGuard guard(inhibitor, log);
  inhibitor->refuse(true);
  for (int spell = 1; spell <= 3; ++spell) {
    guard.inflightChanged(1);
    ASSERT_TRUE(inhibitor->waitFor([&](int asked, int, int) { return asked == spell; }));
    guard.inflightChanged(2);  // the same spell: no new attempt
    guard.inflightChanged(0);
  }
  EXPECT_TRUE(shows(guard, "unavailable"));
  EXPECT_EQ(lines->count("\"level\":\"WARN\""), 1u) << lines->text();
  EXPECT_EQ(lines->count("\"msg\":\"cannot hold off idle sleep while jobs run; going on without\","
                         "\"err\":\"systemd-inhibit: Failed to connect to bus\""),
            1u)
      << lines->text();

  inhibitor->refuse(false);
  guard.inflightChanged(1);
  EXPECT_TRUE(shows(guard, "held"));
}

}  // namespace
