/*
 * Adapts the built-in engine to the reserve loop, gates engine loads through whichever loop is
 * currently attached, and runs one loop on its own thread. startReserve builds the loop from the
 * run's config, sensors and clock. It hands the loop to setGate before the task thread starts, so
 * the gate already consults the loop when the first tick begins.
 */
#include "services/agent/cmd/agent/reserve_run.h"

#include "packages/process/command.h"
#include "services/agent/internal/reserve/host_sensors.h"

namespace calvex::agent {

std::vector<reserve::Loaded> BuiltinReserveEngine::Loaded() {
  std::vector<reserve::Loaded> out;
  for (auto& m : engine_.Loaded()) out.push_back(reserve::Loaded{.ID = m.ID, .SizeMB = m.SizeMB, .LastUsed = m.LastUsed});
  return out;
}

bool ReserveGate::AcceptLoad(int64_t sizeMB) {
  std::shared_ptr<reserve::Loop> loop;
  {
    std::lock_guard lk(mu_);
    // The pointer is copied under the lock and used outside it, so attach(nullptr) cannot destroy
    // the loop mid-call.
    loop = loop_;
  }
  // With no loop attached, every load is admitted.
  return !loop || loop->AcceptLoad(sizeMB);
}

void ReserveGate::attach(std::shared_ptr<reserve::Loop> loop) {
  std::lock_guard lk(mu_);
  loop_ = std::move(loop);
}

ReserveTask::ReserveTask(std::shared_ptr<reserve::Loop> loop, const Context& parent)
    : loop_(std::move(loop)), ctx_(withCancel(parent)) {
  // The thread holds its own copies of the loop and context, not references to members.
  task_ = std::thread([loop = loop_, ctx = ctx_.ctx] { loop->Run(ctx); });
}

ReserveTask::~ReserveTask() {
  // Cancelling first lets Run return, so join does not wait forever.
  ctx_.cancel();
  task_.join();
}

std::unique_ptr<ReserveTask> startReserve(
    const Context& ctx, const config::Config& cfg, reserve::Engine& builtin,
    const std::function<void(std::shared_ptr<reserve::Loop>)>& setGate,
    const telemetry::Logger& log, ReserveDeps deps) {
  reserve::Config rc;
  // The config says when to run on battery; the loop wants the opposite flag.
  rc.StopOnBattery = !cfg.RunOnBattery;
  rc.VRAMReserve = cfg.Reserve;
  std::shared_ptr<reserve::Sensors> sensors = deps.sensors;
  if (!sensors) {
    // The host sensors run their tools with the configuration's
    // environment; the runner lives as long as they do.
    auto runner = std::make_shared<process::HostCommandRunner>(cfg.Env);
    std::shared_ptr<const platform::HostSensors> host(
        platform::defaultHostSensors(*runner).release(),
        [runner](const platform::HostSensors* h) { delete h; });
    sensors = reserve::NewHostSensors(std::move(host));
  }
  // An injected clock must outlive the loop.
  const Clock& clock = deps.clock ? *deps.clock : realClock();
  auto loop = std::make_shared<reserve::Loop>(rc, std::move(sensors), builtin, log, clock);
  // The gate is set before the task exists, so no tick runs unattached.
  setGate(loop);
  auto task = std::make_unique<ReserveTask>(loop, ctx);
  if (cfg.Reserve) log.info(kMsgReserveEnabled);
  return task;
}

}  // namespace calvex::agent
