#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/reserve/loop.h"
#include "services/agent/internal/reserve/plan.h"
#include "services/agent/internal/reserve/reserve_testing.h"

namespace calvex::reserve {
namespace {

using namespace std::chrono_literals;
using reservetest::FakeEngine;
using reservetest::FakeSensors;
using Ids = std::vector<std::string>;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The owner lets the node run on battery.
const Config kRunOnBattery{.StopOnBattery = false};
// No VRAM margin (CALVEX_RESERVE off): the battery rule alone.
const Config kBatteryOnly{.VRAMReserve = false};

SteadyTime at(int seconds) { return SteadyTime(std::chrono::seconds(seconds)); }

State reading(std::optional<int64_t> free, Duration idle, std::vector<reserve::Loaded> models = {},
              bool battery = false) {
  return State{.FreeVRAMMB = free.value_or(0),
               .HaveVRAM = free.has_value(),
               .Idle = idle,
               .OnBattery = battery,
               .Loaded = std::move(models)};
}

TEST(Plan, DecisionTable) {
  // A is the oldest; the engine lists B first.
  const reserve::Loaded a{"A", 1500, at(1)}, b{"B", 4000, at(2)};
  struct Case {
    const char* name;
    Config cfg;
    State s;
    Decision want;
  } cases[] = {
      {"owner away, reserve kept", {}, reading(2500, 10min, {b, a}), {{}, true, 1024, "idle"}},
      {"owner active, the oldest model goes first and is enough",
       {},
       reading(2500, 30s, {b, a}),
       {{"A"}, false, 3072, "vram-pressure"}},
      {"every model is not enough: all go",
       {},
       reading(0, 30s, {b, a}),
       {{"A", "B"}, false, 3072, "vram-pressure"}},
      {"equal last use keeps the engine's order, shedding stops once met",
       {},
       reading(0, 10min, {{"X", 500, at(1)}, {"Y", 600, at(1)}, {"Z", 100, at(1)}}),
       {{"X", "Y"}, false, 1024, "vram-pressure"}},
      {"a negative footprint gives nothing back",
       {},
       reading(0, 10min, {{"N", -5000, at(1)}, a}),
       {{"N", "A"}, false, 1024, "vram-pressure"}},
      {"a huge footprint does not wrap",
       {},
       reading(-100, 10min, {{"H", kMax, at(1)}, a}),
       {{"H"}, false, 1024, "vram-pressure"}},
      {"free exactly the active reserve", {}, reading(3072, 30s, {a}), {{}, true, 3072, "owner-active"}},
      {"idle exactly the active window counts as away", {}, reading(1024, 120s, {a}), {{}, true, 1024, "idle"}},
      {"on battery: all go, in the engine's order",
       {},
       reading(99999, 10min, {b, a}, true),
       {{"B", "A"}, false, 0, "battery"}},
      {"on battery without a VRAM reading", {}, reading(std::nullopt, 0s, {a}, true), {{"A"}, false, 0, "battery"}},
      {"on battery when the owner allows it",
       kRunOnBattery,
       reading(2500, 10min, {a}, true),
       {{}, true, 1024, "idle"}},
      {"no VRAM reading (a Mac): nothing is shed",
       {},
       reading(std::nullopt, 0s, {b, a}),
       {{}, true, 0, "unknown"}},
      {"margin off: no memory and an active owner shed nothing",
       kBatteryOnly,
       reading(0, 30s, {b, a}),
       {{}, true, 0, "unknown"}},
      {"margin off: on battery all go all the same",
       kBatteryOnly,
       reading(std::nullopt, 0s, {b, a}, true),
       {{"B", "A"}, false, 0, "battery"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = Plan(c.cfg, c.s);
    EXPECT_EQ(d.Unload, c.want.Unload);
    EXPECT_EQ(d.Met, c.want.Met);
    EXPECT_EQ(d.ReserveMB, c.want.ReserveMB);
    EXPECT_EQ(d.Reason, c.want.Reason);
  }
}

// Admission from one tick's reading, through the loop as the engine asks it.
TEST(Admission, Table) {
  struct Case {
    const char* name;
    Config cfg;
    State s;
    int64_t size;
    bool want;
  } cases[] = {
      {"owner active: 4000 − 2000 leaves less than 3072", {}, reading(4000, 30s), 2000, false},
      {"owner active: exactly the reserve left", {}, reading(4000, 30s), 928, true},
      {"owner away: 4000 − 2000 leaves more than 1024", {}, reading(4000, 10min), 2000, true},
      {"no VRAM reading admits every load", {}, reading(std::nullopt, 0s), 100000, true},
      {"on battery", {}, reading(99999, 10min, {}, true), 0, false},
      {"on battery when the owner allows it", kRunOnBattery, reading(4000, 10min, {}, true), 2000, true},
      {"size 0 while the reserve holds", {}, reading(2500, 10min), 0, true},
      {"size 0 while the reserve is short", {}, reading(2500, 30s), 0, false},
      {"a huge size does not wrap", {}, reading(4000, 10min), kMax, false},
      {"a negative size does not wrap", {}, reading(4000, 10min), std::numeric_limits<int64_t>::min(), true},
      {"margin off: memory decides nothing", kBatteryOnly, reading(0, 30s), 2000, true},
      {"margin off: on battery", kBatteryOnly, reading(0, 30s, {}, true), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanLoad(c.cfg, c.s, c.size), c.want);

    FakeClock clock;
    auto sensors = std::make_shared<FakeSensors>();
    FakeEngine engine;
    if (c.s.HaveVRAM) sensors->setFree(c.s.FreeVRAMMB);
    sensors->setIdle(c.s.Idle);
    sensors->setBattery(c.s.OnBattery);
    Loop loop(c.cfg, sensors, engine, telemetry::Logger(), clock);
    EXPECT_TRUE(loop.AcceptLoad(c.size)) << "before the first tick";
    EXPECT_EQ(loop.Reason(), "unknown");
    loop.Tick(Context());
    EXPECT_EQ(loop.AcceptLoad(c.size), c.want);
  }
}

struct LoopFixture : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<FakeSensors> sensors = std::make_shared<FakeSensors>();
  FakeEngine engine{sensors.get()};
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  Loop loop{Config{}, sensors, engine, telemetry::newLoggerTo("info", {lines}, clock), clock};
};

// Under pressure the oldest model goes first, polls quicken to 3 s, and loads
// wait out 30 s after the shed even once the reserve holds again.
TEST_F(LoopFixture, PressureShedsOldestFirstThenCoolsDown) {
  sensors->setFree(2500);
  sensors->setIdle(10min);
  engine.load("B", 4000, at(2));
  engine.load("A", 1500, at(1));

  auto [ctx, cancel] = withCancel(Context());
  std::thread run([&, ctx = ctx] { loop.Run(ctx); });
  // Tick at 0 s: owner away, 2500 ≥ 1024.
  ASSERT_TRUE(clock.waitForSleeps(ctx, 1));
  EXPECT_EQ(loop.Reason(), "idle");
  EXPECT_TRUE(loop.AcceptLoad(1000));
  EXPECT_TRUE(engine.unloaded().empty());

  // The owner comes back: at 30 s, 2500 < 3072 sheds A alone (2500 + 1500).
  sensors->setIdle(30s);
  clock.advance(30s);
  ASSERT_TRUE(clock.waitForSleeps(ctx, 2));
  EXPECT_EQ(engine.unloaded(), Ids{"A"});
  EXPECT_EQ(loop.Reason(), "vram-pressure");
  EXPECT_FALSE(loop.AcceptLoad(0));

  // 33 s: the reserve holds (4000 free), the owner is still active, loads
  // still wait for the cool-down.
  clock.advance(3s);
  ASSERT_TRUE(clock.waitForSleeps(ctx, 3));
  EXPECT_EQ(loop.Reason(), "owner-active");
  EXPECT_FALSE(loop.AcceptLoad(500));
  for (int t = 36; t < 60; t += 3) {
    clock.advance(3s);
    ASSERT_TRUE(clock.waitForSleeps(ctx, 3 + (t - 33) / 3));
  }
  EXPECT_FALSE(loop.AcceptLoad(500)) << "57 s: 27 s after the shed";
  clock.advance(3s);  // 60 s
  ASSERT_TRUE(clock.waitForSleeps(ctx, 12));
  EXPECT_TRUE(loop.AcceptLoad(500));
  EXPECT_FALSE(loop.AcceptLoad(1000)) << "4000 − 1000 < 3072";

  // The owner leaves: the next poll comes after 30 s again.
  sensors->setIdle(10min);
  clock.advance(3s);
  ASSERT_TRUE(clock.waitForSleeps(ctx, 13));
  EXPECT_EQ(loop.Reason(), "idle");

  cancel();
  run.join();
  std::vector<Duration> want{30s, 30s};
  for (int i = 0; i < 11; ++i) want.insert(want.end() - 1, 3s);
  EXPECT_EQ(clock.sleeps(), want);
  EXPECT_EQ(engine.unloaded(), Ids{"A"});

  auto log = lines->lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\"msg\":\"vram reserve: shed models\",\"unload\":[\"A\"],\"free_mb\":2500,"
                        "\"reserve_mb\":3072,\"reason\":\"vram-pressure\""),
            std::string::npos)
      << log[0];
}

// On battery every model goes; loads are refused until 30 s after the last
// battery tick, even once the hub lets the node run on battery.
TEST_F(LoopFixture, BatteryUnloadsEverythingAndRefusesUntilThirtySecondsAfter) {
  sensors->setFree(20000);
  sensors->setIdle(10min);
  sensors->setBattery(true);
  engine.load("A", 1500, at(1));
  engine.load("B", 4000, at(2));

  Decision d = loop.Tick(Context());
  EXPECT_EQ(d.Unload, (Ids{"A", "B"}));
  EXPECT_EQ(loop.Reason(), "battery");
  EXPECT_FALSE(loop.AcceptLoad(0));

  clock.advance(10s);
  loop.Tick(Context());  // still on battery: the cool-down now ends at 40 s
  EXPECT_EQ(engine.unloaded(), (Ids{"A", "B"}));

  // Mains again at 20 s: a calm reading, but the cool-down holds.
  sensors->setBattery(false);
  clock.advance(10s);
  loop.Tick(Context());
  EXPECT_EQ(loop.Reason(), "idle");
  EXPECT_FALSE(loop.AcceptLoad(0));
  clock.advance(19s);
  EXPECT_FALSE(loop.AcceptLoad(0));
  clock.advance(1s);
  EXPECT_TRUE(loop.AcceptLoad(0));
}

TEST_F(LoopFixture, StopOnBatteryFollowsNodeSettings) {
  Config cfg;
  cfg.StopOnBattery = false;
  Loop allowed(cfg, sensors, engine, telemetry::Logger(), clock);
  sensors->setFree(20000);
  sensors->setIdle(10min);
  sensors->setBattery(true);
  engine.load("A", 1500, at(1));

  EXPECT_EQ(allowed.Tick(Context()).Reason, "idle");
  EXPECT_TRUE(allowed.AcceptLoad(1000));
  allowed.SetStopOnBattery(true);
  EXPECT_FALSE(allowed.AcceptLoad(1000)) << "the last reading was on battery";
  EXPECT_EQ(allowed.Tick(Context()).Unload, Ids{"A"});
  EXPECT_EQ(allowed.Reason(), "battery");
}

// Without the VRAM margin the loop keeps the battery rule alone: it sheds
// everything on battery with the same log line and reason, and never runs the
// tools that read free memory or the owner's presence.
TEST_F(LoopFixture, BatteryRuleWithoutTheMargin) {
  Loop battery(kBatteryOnly, sensors, engine, telemetry::newLoggerTo("info", {lines}, clock), clock);
  sensors->setFree(0);
  sensors->setIdle(0s);
  engine.load("A", 1500, at(1));
  engine.load("B", 4000, at(2));

  EXPECT_EQ(battery.Tick(Context()).Reason, "unknown");
  EXPECT_TRUE(engine.unloaded().empty());
  EXPECT_TRUE(battery.AcceptLoad(8000));

  sensors->setBattery(true);
  EXPECT_EQ(battery.Tick(Context()).Unload, (Ids{"A", "B"}));
  EXPECT_EQ(battery.Reason(), "battery");
  EXPECT_FALSE(battery.AcceptLoad(0));
  EXPECT_EQ(sensors->reserveReads(), 0);

  auto log = lines->lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\"msg\":\"vram reserve: shed models\",\"unload\":[\"A\",\"B\"],\"free_mb\":0,"
                        "\"reserve_mb\":0,\"reason\":\"battery\""),
            std::string::npos)
      << log[0];
}

// The end of the run during a reading acts on nothing.
TEST_F(LoopFixture, CancelledReadingIsNotActedOn) {
  sensors->setFree(0);
  engine.load("A", 1500, at(1));
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_FALSE(loop.Tick(ctx).Unload.empty());
  EXPECT_TRUE(engine.unloaded().empty());
  EXPECT_EQ(loop.Reason(), "unknown");
  loop.Run(ctx);  // returns at once
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace calvex::reserve
