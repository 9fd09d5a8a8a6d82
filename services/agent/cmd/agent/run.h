// `agent run`: the long-running mode. Puts the pieces together in a fixed
// order (hardware summary and VRAM budget, engine, hub link, local control
// socket, the hub link's callbacks, the launcher's rollback report, the
// self-update tasks) and runs the hub link until SIGINT, SIGTERM, SIGHUP or
// stop (an installed update); then closes the engine and ends with status 0.
//
// Threads: the caller's thread runs the hub link; the control server runs on
// a thread of its own (and one per connection, a bounded number). The update
// target has its own lock; the update channel holds one directive and never
// blocks its writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"
#include "services/agent/cmd/agent/cli.h"
#include "services/agent/cmd/agent/signals.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/identity/identity.h"
#include "services/agent/internal/localapi/records.h"
#include "services/agent/internal/platform/hardware.h"
#include "services/agent/internal/runtime/engine/engine.h"
#include "services/agent/internal/update/directives.h"

namespace calvex::agent {

inline constexpr std::string_view kMsgAgentStarting = "agent starting";
inline constexpr std::string_view kMsgAgentStopped = "agent stopped";
inline constexpr std::string_view kMsgControlSocketFailed = "control socket failed";
inline constexpr std::string_view kMsgRolledBack = "launcher rolled back a bad update";
inline constexpr std::string_view kMsgNoServerProgram =
    "no llama-server program: models cannot be served until one is installed";
inline constexpr std::string_view kMsgServerProgramProvisioning =
    "no llama-server program yet: provisioning the engine in the background; models are served once it is installed";
inline constexpr std::string_view kMsgReserveNotBuiltin =
    "CALVEX_RESERVE set but the active engine is not the built-in engine; reserve loop disabled";
// The reason callback's engine health check limit.
inline constexpr Duration kHealthLimit = std::chrono::seconds(2);

// What `run` needs of the hub link; the Tunnel provides it.
class HubLink {
 public:
  virtual ~HubLink() = default;
  // Returns once ctx ends (with its error) or when the node is not enrolled.
  virtual calvex::Status Run(const Context& ctx) = 0;
  virtual std::pair<bool, WallTime> Connected() const = 0;
  virtual std::string LastError() const = 0;
  virtual int64_t Inflight() const = 0;
  virtual void SetContribution(bool enabled, int64_t pausedUntil) = 0;
  virtual void SetPendingRollback(protocol::RollbackInfo info) = 0;
  // An update's hold on new jobs, which leaves SetContribution's state alone.
  virtual void holdJobs() = 0;
  virtual void releaseJobs() = 0;
};

// What the hub link calls, given when it is made and fixed for its life: in
// its heartbeat task the reason each heartbeat reports, the node settings the
// hub pushes (with the owner's values over them), each update directive; in
// the jobs' tasks each new count of jobs in flight (must not block).
struct HubLinkCallbacks {
  std::function<protocol::NodeReason()> reason;
  std::function<void(const config::NodeSettings&)> applyConfig;
  std::function<void(const std::string& target, bool allowDowngrade)> onUpdate;
  std::function<void(int64_t)> onInflight;
};

// The hub link for this build, made from the run's pieces.
std::unique_ptr<HubLink> newHubLink(const config::Config& cfg, std::shared_ptr<identity::Identity> id,
                                    std::shared_ptr<platform::Inspector> insp,
                                    std::shared_ptr<runtime::Engine> engine, const telemetry::Logger& log,
                                    HubLinkCallbacks callbacks);

// The target version of the newest update directive; read by the local
// status, written by the heartbeat task.
class UpdateTarget {
 public:
  void set(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  std::string get() const {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// The queue of update directives lives with the update loops.
using update::UpdateChannel;

// The summary the local status carries: RAM, total VRAM of the usable GPUs,
// the budget as usable VRAM, the architecture and the first usable GPU's
// vendor. Free disk is filled in per request.
localapi::HardwareInfo hardwareSummary(const platform::Inspection& in, int64_t budgetMB);

// The whole of `run` after the common preparation. Returns the exit status
// (0 after a signal or stop) or the error that ends the command.
Result<int> runAgent(const config::Config& cfg, std::shared_ptr<identity::Identity> id,
                     const telemetry::Logger& log, SignalContext& signals, const IO& io);

}  // namespace calvex::agent
