// The reserve loop as `agent run` starts it whenever the engine is the
// built-in one: the loop with the agent's settings and the host's sensors,
// attached to the engine as its load gate, ticking in a task of its own until
// the run ends. Its reason goes into heartbeats and node settings from the hub
// reach its battery rule. The VRAM margin (with its owner-active and pressure
// shedding) is on only with CALVEX_RESERVE; the battery rule always is, so a
// laptop whose owner said no never serves on battery.
//
// Threads: startReserve runs on the run's thread. Reason is called from the
// heartbeat task and ApplyNodeSettings from the apply-config callback; both
// only take the loop's lock briefly.
#pragma once

#include <functional>
#include <mutex>
#include <memory>
#include <string_view>
#include <thread>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"
#include "services/agent/cmd/agent/run.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/reserve/loop.h"
#include "services/agent/internal/runtime/builtin/builtin.h"

namespace calvex::agent {

inline constexpr std::string_view kMsgReserveEnabled = "vram reserve loop enabled (ADR-0027)";

// The loop of one run, ticking in its own task. Destroying it ends the task
// and waits for a tick under way (which may be stopping a model, up to about
// 10 s); the task also ends by itself with the run's context.
class ReserveTask {
 public:
  ReserveTask(std::shared_ptr<reserve::Loop> loop, const Context& parent);
  ~ReserveTask();
  ReserveTask(const ReserveTask&) = delete;
  ReserveTask& operator=(const ReserveTask&) = delete;

  // The heartbeat's reason while the engine is healthy.
  protocol::NodeReason Reason() const { return loop_->Reason(); }
  // Node settings from the hub with the owner's values over them: stop on
  // battery unless running on battery is set.
  void ApplyNodeSettings(const config::NodeSettings& s) { loop_->SetStopOnBattery(!s.RunOnBattery); }
  const std::shared_ptr<reserve::Loop>& loop() const { return loop_; }

 private:
  std::shared_ptr<reserve::Loop> loop_;
  Cancelable ctx_;
  std::thread task_;
};

// The built-in engine as the loop sees it: its running children and how to
// unload one.
class BuiltinReserveEngine final : public reserve::Engine {
 public:
  explicit BuiltinReserveEngine(runtime::BuiltinEngine& engine) : engine_(engine) {}
  std::vector<reserve::Loaded> Loaded() override;
  void Unload(const std::string& id) override { engine_.Unload(id); }

 private:
  runtime::BuiltinEngine& engine_;
};

// The loop as the engine's load gate. The engine is built first (the loop
// sheds its models), so the gate is given to the engine at construction and
// the loop attached to it before the loop's first tick; while no loop is
// attached (none configured, or the run is stopping) every load is admitted.
class ReserveGate final : public runtime::LoadGate {
 public:
  bool AcceptLoad(int64_t sizeMB) override;
  void attach(std::shared_ptr<reserve::Loop> loop);

 private:
  std::mutex mu_;
  std::shared_ptr<reserve::Loop> loop_;
};

// The outside world of the loop; each member may be left at its default.
struct ReserveDeps {
  std::shared_ptr<reserve::Sensors> sensors;  // the host's sensors when null
  const Clock* clock = nullptr;               // the real clock when null
};

// Creates the loop (idle reserve 1024 MB, active reserve 3072 MB, active
// window 2 minutes, the VRAM margin only when cfg.Reserve, stop on battery
// unless cfg.RunOnBattery), hands it to setGate (attaching it to the
// engine's ReserveGate) before its first tick and starts it; with cfg.Reserve
// it logs "vram reserve loop enabled (ADR-0027)". The engine must outlive the
// returned task.
std::unique_ptr<ReserveTask> startReserve(
    const Context& ctx, const config::Config& cfg, reserve::Engine& builtin,
    const std::function<void(std::shared_ptr<reserve::Loop>)>& setGate,
    const telemetry::Logger& log, ReserveDeps deps = {});

}  // namespace calvex::agent
