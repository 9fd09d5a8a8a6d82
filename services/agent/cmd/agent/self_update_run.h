// The self-update machinery of one `agent run` outside an app bundle: the
// update loop and the probation watcher, each on a thread of its own, fed by
// the hub link (connection state, jobs in flight, contribution pause) and by
// the update channel.
#pragma once

#include <functional>
#include <thread>

#include "packages/core/context.h"
#include "packages/telemetry/logger.h"
#include "services/agent/cmd/agent/run.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/update/directives.h"
#include "services/agent/internal/update/schedule.h"

namespace calvex::agent {

// What the update machinery needs of this process: its version, executable
// path and CALVEX_MANAGED.
update::SelfUpdateEnv selfUpdateEnv(const config::Config& cfg, const telemetry::Logger& log);

class SelfUpdateTasks {
 public:
  // Starts both tasks unless the agent belongs to an app bundle. stop ends
  // the run after an install. link and updates must outlive this object.
  SelfUpdateTasks(const Context& ctx, const config::Config& cfg, const telemetry::Logger& log,
                  std::function<void()> stop, update::UpdateChannel& updates, HubLink& link);
  // Joins the tasks; the run's context must have ended.
  ~SelfUpdateTasks();
  SelfUpdateTasks(const SelfUpdateTasks&) = delete;
  SelfUpdateTasks& operator=(const SelfUpdateTasks&) = delete;

 private:
  // The hub link as the update tasks see it.
  class LinkView final : public update::HubConnection, public update::JobDrain {
   public:
    LinkView(HubLink& link, const config::Config& cfg) : link_(link), enabled_(cfg.Enabled) {}
    std::pair<bool, WallTime> Connected() const override { return link_.Connected(); }
    int64_t Inflight() const override { return link_.Inflight(); }
    void PauseContribution() override;

   private:
    HubLink& link_;
    bool enabled_;
  };
  LinkView view_;
  std::thread loop_;
  std::thread commit_;
};

}  // namespace calvex::agent
