// The VRAM reserve loop: keeps a margin of GPU memory free for the owner,
// and keeps the owner's battery rule.
//
// Each tick reads the host sensors and the engine's running models, decides
// with Plan (plan.h), unloads what the decision lists and remembers the
// reading. Run ticks at once and then every 3 s while the owner is active or
// memory is short, every 30 s otherwise. After a shed for pressure or
// battery, loads stay refused for 30 s (longer while the condition lasts,
// since each such tick moves the end forward). With the margin off
// (Config::VRAMReserve) the same loop keeps the battery rule alone, reading
// only the power source.
//
// Threads: Run (and so Tick) runs in its own task. AcceptLoad is called by
// the engine's loading tasks and starting children, Reason by the heartbeat
// task, SetStopOnBattery by the node-settings handler; all of them only take
// the loop's lock briefly. The tick reads sensors and unloads models with
// the lock released, so a slow tool or a slow child stop never holds up
// admission, which answers from the last tick's reading.
//
// Ownership: the loop shares the sensors; the engine and the clock are
// borrowed and must outlive every call to Tick and Run (the engine usually
// also holds the loop, as its load gate, so the loop must not own it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/reserve/plan.h"

namespace calvex::reserve {

inline constexpr std::string_view kMsgShed = "vram reserve: shed models";

inline constexpr Duration kIdlePoll = std::chrono::seconds(30);
inline constexpr Duration kActivePoll = std::chrono::seconds(3);
inline constexpr Duration kResumeCooldown = std::chrono::seconds(30);

// What the loop needs of an engine (the built-in engine implements it).
// Both are called from the loop's task only.
class Engine {
 public:
  virtual ~Engine() = default;
  // The running models with their footprint and last use.
  virtual std::vector<reserve::Loaded> Loaded() = 0;
  // Stops one model; may block for as long as a child takes to stop (about
  // 10 s at worst). A model that is not running is no error; failures are
  // the engine's to log.
  virtual void Unload(const std::string& id) = 0;
};

// The host readings the loop polls. Each call may run an outside program
// bounded by its own time limit, or end early when ctx does. No reading
// fails: unknown VRAM is nullopt, unknown idle is 0, unknown power is not on
// battery.
class Sensors {
 public:
  virtual ~Sensors() = default;
  virtual std::optional<int64_t> FreeVRAMMB(const Context& ctx) = 0;
  virtual Duration IdleFor(const Context& ctx) = 0;
  virtual bool OnBattery(const Context& ctx) = 0;
};

class Loop final {
 public:
  Loop(Config cfg, std::shared_ptr<Sensors> sensors, Engine& engine, telemetry::Logger log,
       const Clock& clock = realClock());

  // One reading, decision and shed; returns the decision. When ctx ends
  // during the reading, nothing is unloaded or remembered.
  Decision Tick(const Context& ctx);
  // Ticks until ctx ends; the first tick runs at once.
  void Run(const Context& ctx);

  // The engine's load gate: whether a load of sizeMB may start now (size 0:
  // whether loading may go on at all). Refused during the cool-down after a
  // shed; otherwise CanLoad on the last tick's reading (before the first
  // tick there is none, so loads are admitted).
  bool AcceptLoad(int64_t sizeMB) const;
  // The last tick's reason; "unknown" before the first.
  protocol::NodeReason Reason() const;
  // Node settings from the hub (already overridden by the owner's
  // environment where it says so).
  void SetStopOnBattery(bool stop);

 private:
  std::shared_ptr<Sensors> sensors_;
  Engine& engine_;
  telemetry::Logger log_;
  const Clock& clock_;

  mutable std::mutex mu_;  // guards the four below
  Config cfg_;
  State last_;
  protocol::NodeReason lastReason_;
  SteadyTime resumeAfter_{};
};

}  // namespace calvex::reserve
