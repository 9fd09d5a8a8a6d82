#include "services/agent/cmd/agent/reserve_run.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/reserve/reserve_testing.h"

using namespace calvex;
using namespace calvex::agent;
using namespace std::chrono_literals;
using reserve::reservetest::FakeEngine;
using reserve::reservetest::FakeSensors;

namespace {

struct ReserveRun : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<FakeSensors> sensors = std::make_shared<FakeSensors>();
  FakeEngine engine{sensors.get()};
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("info", {lines}, clock);
  std::shared_ptr<reserve::Loop> gate;  // what the engine was given

  std::unique_ptr<ReserveTask> start(const Context& ctx, bool runOnBattery, bool reserve = true) {
    config::Config cfg;
    cfg.RunOnBattery = runOnBattery;
    cfg.Reserve = reserve;
    return startReserve(ctx, cfg, engine, [&](std::shared_ptr<reserve::Loop> l) { gate = std::move(l); },
                        log, {.sensors = sensors, .clock = &clock});
  }
};

TEST_F(ReserveRun, StartsAttachedAndReportsItsReason) {
  sensors->setFree(2500);
  sensors->setIdle(30s);
  engine.load("B", 4000, SteadyTime(2s));
  engine.load("A", 1500, SteadyTime(1s));
  auto [ctx, cancel] = withCancel(Context());
  auto task = start(ctx, false);
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate, task->loop());
  EXPECT_NE(lines->text().find("\"level\":\"INFO\",\"msg\":\"vram reserve loop enabled (ADR-0027)\""),
            std::string::npos);

  ASSERT_TRUE(clock.waitForSleeps(ctx, 1));
  EXPECT_EQ(task->Reason(), "vram-pressure");
  EXPECT_EQ(engine.unloaded(), std::vector<std::string>{"A"});
  EXPECT_FALSE(gate->AcceptLoad(0));
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{3s});
  task.reset();  // ends the loop's task while it waits
}

// Without CALVEX_RESERVE the loop still keeps the battery rule, with the same
// log line and heartbeat reason, and nothing else: no memory pressure or owner
// at the keyboard sheds or refuses a model, and the loop says nothing at start.
TEST_F(ReserveRun, WithoutTheReserveOnlyTheBatteryRuleHolds) {
  sensors->setFree(0);
  sensors->setIdle(0s);
  engine.load("B", 4000, SteadyTime(2s));
  engine.load("A", 1500, SteadyTime(1s));
  auto [ctx, cancel] = withCancel(Context());
  auto task = start(ctx, false, false);
  ASSERT_TRUE(gate);
  ASSERT_TRUE(clock.waitForSleeps(ctx, 1));
  EXPECT_EQ(task->Reason(), "unknown");
  EXPECT_TRUE(engine.unloaded().empty());
  EXPECT_TRUE(gate->AcceptLoad(8000));
  EXPECT_EQ(lines->text(), "");

  sensors->setBattery(true);
  clock.advance(30s);
  ASSERT_TRUE(clock.waitForSleeps(ctx, 2));
  EXPECT_EQ(task->Reason(), "battery");
  EXPECT_EQ(engine.unloaded(), (std::vector<std::string>{"B", "A"}));
  EXPECT_FALSE(gate->AcceptLoad(0));
  EXPECT_NE(lines->text().find("\"msg\":\"vram reserve: shed models\",\"unload\":[\"B\",\"A\"],"),
            std::string::npos)
      << lines->text();

  // The hub lets the node run on battery: loads resume once the cool-down ends.
  protocol::NodeConfig nc;
  nc.RunOnBattery = true;
  task->ApplyNodeSettings(config::resolveNodeSettings(nc, config::OwnerSettings{}));
  clock.advance(30s);
  ASSERT_TRUE(clock.waitForSleeps(ctx, 3));
  EXPECT_EQ(task->Reason(), "unknown");
  EXPECT_TRUE(gate->AcceptLoad(8000));
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{30s, 30s, 30s}));
  task.reset();
}

// The hub's "run_on_battery" reaches the loop only where the owner's
// CALVEX_RUN_ON_BATTERY does not say otherwise.
TEST_F(ReserveRun, HubBatterySettingYieldsToTheEnvironment) {
  struct Case {
    const char* env;  // CALVEX_RUN_ON_BATTERY, nullptr when unset
    bool hubRunOnBattery;
    bool wantStop;  // the loop stops on battery afterwards
  } cases[] = {
      {nullptr, false, true},
      {nullptr, true, false},
      {"true", false, false},  // the owner runs on battery whatever the hub says
      {"false", true, true},   // the owner never does
      {"maybe", true, false},  // not a valid bool: the hub's value stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("env ") + (c.env ? c.env : "unset") + ", hub " +
                 (c.hubRunOnBattery ? "true" : "false"));
    FakeClock clock;
    auto sensors = std::make_shared<FakeSensors>();
    FakeEngine engine;
    sensors->setFree(20000);
    sensors->setIdle(10min);
    sensors->setBattery(true);
    config::OwnerSettings owner;
    if (c.env) owner.RunOnBattery = config::parseBool(c.env);
    // The configuration starts with the owner's value when there is one, and
    // otherwise with the opposite of what the hub is about to push.
    config::Config cfg;
    cfg.Reserve = true;
    cfg.RunOnBattery = config::parseBool(c.env ? c.env : "").value_or(!c.hubRunOnBattery);
    auto [ctx, cancel] = withCancel(Context());
    auto task = startReserve(ctx, cfg, engine, [](auto) {}, telemetry::Logger(),
                             {.sensors = sensors, .clock = &clock});
    ASSERT_TRUE(clock.waitForSleeps(ctx, 1));
    EXPECT_EQ(task->Reason(), cfg.RunOnBattery ? "idle" : "battery");

    protocol::NodeConfig nc;
    nc.RunOnBattery = c.hubRunOnBattery;
    task->ApplyNodeSettings(config::resolveNodeSettings(nc, owner));
    clock.advance(30s);
    ASSERT_TRUE(clock.waitForSleeps(ctx, 2));
    EXPECT_EQ(task->Reason(), c.wantStop ? "battery" : "idle");
  }
}

}  // namespace
