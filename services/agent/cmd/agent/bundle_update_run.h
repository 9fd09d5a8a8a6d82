// The bundle update machinery of one `agent run` inside a bundle (the app
// bundle on macOS, the install directory with calvex-bundle.json on Linux):
// what this start does with the pending marker, the bundle update loop, and
// for a bundle on probation the commit check, each task on a thread of its
// own, fed by the hub link (connection state, jobs in flight, the job hold)
// and by the update channel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "packages/core/context.h"
#include "packages/process/command.h"
#include "packages/telemetry/logger.h"
#include "services/agent/cmd/agent/run.h"
#include "services/agent/internal/bundleupdate/updater.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/update/directives.h"

namespace calvex::agent {

class BundleUpdateTasks {
 public:
  // Does nothing unless the agent belongs to a bundle. Otherwise, in order:
  // a marker of another version is handed to the link as a rollback report;
  // a marker of this version counts the start, and either starts the commit
  // check or, after 3 uncommitted starts, puts the previous bundle back and
  // calls stop (the run then ends with status 0 and the service starts the
  // restored bundle); then the update loop starts. stop ends the run after
  // an install too. link and updates must outlive this object.
  BundleUpdateTasks(const Context& ctx, const config::Config& cfg, const telemetry::Logger& log,
                    const std::string& nodeID, std::function<void()> stop,
                    update::UpdateChannel& updates, HubLink& link);
  // Joins the tasks; the run's context must have ended.
  ~BundleUpdateTasks();
  BundleUpdateTasks(const BundleUpdateTasks&) = delete;
  BundleUpdateTasks& operator=(const BundleUpdateTasks&) = delete;

 private:
  // The hub link as the bundle updater sees it: the update's pause is the
  // link's job hold, which leaves the contribution setting alone.
  class LinkView final : public bundleupdate::Link {
   public:
    explicit LinkView(HubLink& link) : link_(link) {}
    std::pair<bool, WallTime> Connected() const override { return link_.Connected(); }
    int64_t Inflight() const override { return link_.Inflight(); }
    void pauseContribution() override { link_.holdJobs(); }
    void resumeContribution() override { link_.releaseJobs(); }

   private:
    HubLink& link_;
  };
  // Runs the bundle tools (pgrep, plutil, ditto) with the configuration's
  // environment, for as long as the platform uses it.
  process::HostCommandRunner runner_;
  LinkView view_;
  std::thread loop_;
  std::thread commit_;
};

}  // namespace calvex::agent
