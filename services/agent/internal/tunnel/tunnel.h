// Tunnel: the node's one long-lived link to the hub.
//
// Run keeps a connection up for as long as the agent runs: it dials the
// hub's WebSocket endpoint with the node credential, runs a yamux client
// session over it, opens the control stream, registers, then runs the
// heartbeat loop on the control stream while a second task accepts job
// streams. Any failure tears the connection down (control stream, session,
// WebSocket, in that order) and dials again after a pause that starts at
// ReconnectMin, doubles up to ReconnectMax, and falls back to ReconnectMin
// after a connection that lasted 30 s. Each pause gets a random extra of up
// to a quarter of it on top, so that nodes dropped by one hub restart do not
// all come back in the same second.
//
// The link is three parts:
//   - the Tunnel itself, the connection part (tunnel.cpp: dial, register,
//     back-off; heartbeat.cpp: heartbeats, node settings and pause), which
//     owns the link's state under mu_;
//   - the Reconciler (reconciler.h), which turns the desired models of each
//     heartbeat acknowledgement into loads and unloads, one task at a time;
//   - the JobServer (job_server.h), which runs each job stream the hub opens
//     and keeps the in-flight count.
// Node settings from the hub are applied (owner's environment first), cached
// in portal.env and handed to the apply-config callback; update directives go
// to the on-update callback.
//
// Threads and ownership: Run is called from one thread at a time. The status
// accessors and setters may be called from any thread. The callbacks are
// given in the Options and fixed for the Tunnel's life; they run in the
// heartbeat task. Every task the tunnel starts (job tasks, keepalives,
// reconciliations) is joined before Run returns and before the destructor
// finishes, so the engine, inspector and identity handed to New need only
// outlive the Tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/net/byte_stream.h"
#include "packages/protocol/hub_url.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"
#include "packages/yamux/session.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/identity/identity.h"
#include "services/agent/internal/platform/hardware.h"
#include "services/agent/internal/runtime/engine/engine.h"
#include "packages/core/tasks.h"
#include "services/agent/internal/tunnel/job_server.h"
#include "services/agent/internal/tunnel/keepalive.h"
#include "services/agent/internal/tunnel/reconciler.h"

namespace calvex::tunnel {

using namespace std::chrono_literals;

namespace tunneltest {
class Peer;  // tunnel_testing.h: the internal steps, for this library's tests
}  // namespace tunneltest

inline constexpr std::string_view kConnectPath = "/control/v1/connect";
inline const ErrorKind kErrSessionClosed{"session closed"};
inline constexpr std::string_view kPortalEnvHeader =
    "# ADR-0029 portal config cache \xe2\x80\x94 written by the agent; do not edit.\n";

// The hub's "heartbeat_ms" is held to this range (below 1 means the default):
// a wrapped or huge figure must neither flood the hub nor silence the node.
inline constexpr Duration kMinHeartbeat = 1s;
inline constexpr Duration kMaxHeartbeat = 5min;

// Opens the byte stream a session runs over: the WebSocket connection to url
// with the given request headers. Tests substitute TCP or socketpairs.
using Dialer = std::function<Result<std::unique_ptr<net::ByteStream>>(
    const Context& ctx, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers)>;

// The WebSocket dialer; caFile adds trusted certificates for wss (empty: the
// system's only).
Dialer webSocketDialer(std::string caFile = {});

// What the rest of the agent gives the link, and settings fixed by the hub
// protocol that tests adjust so they need not wait for real seconds. The
// defaults are the production values.
struct Options {
  const Clock* clock = nullptr;  // nullptr: the real clock
  Dialer dial;                   // empty: webSocketDialer()

  // The callbacks, each optional, called in the heartbeat task and kept
  // short: the reason each heartbeat reports; the node settings of an
  // acknowledgement that carries them, the owner's values already over the
  // hub's; each update directive with a target.
  std::function<protocol::NodeReason()> reason;
  std::function<void(const config::NodeSettings&)> applyConfig;
  std::function<void(const std::string& target, bool allowDowngrade)> onUpdate;
  // Each new count of jobs in flight, in the order of the changes, from the
  // jobs' tasks; must not block.
  std::function<void(int64_t)> onInflight;

  // Numbers uniform in [0, 1) for the back-off jitter, from Run's thread.
  // Empty: a generator of the tunnel's own, seeded from the system.
  std::function<double()> random;

  yamux::Config session = defaultSessionConfig();
  // A connection lasting this long resets the back-off.
  Duration stableAfter = 30s;
  // Heartbeat interval when the hub names none.
  Duration defaultHeartbeat = 10s;
  // How long a HEARTBEAT_ACK may take.
  Duration answerDeadline = 15s;
  Duration keepaliveInterval = 5s;
  // A job thread with nothing to do waits this long for the next job before
  // it exits.
  Duration idleThreadTime = 10s;
  // Repeated identical load failures are warned about at most this often.
  Duration loadWarnInterval = 5min;

  static yamux::Config defaultSessionConfig();
};

class Tunnel {
 public:
  // The inspector and engine are shared with the rest of the agent; the
  // identity's credential may be rotated by the hub.
  static std::unique_ptr<Tunnel> New(config::Config cfg, std::shared_ptr<identity::Identity> id,
                                     std::shared_ptr<platform::Inspector> insp,
                                     std::shared_ptr<runtime::Engine> engine, telemetry::Logger logger,
                                     std::string agentVersion, Options opts = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Returns ctx's error once ctx ends, or "agent is not enrolled" at once.
  Status Run(const Context& ctx);

  // Registered on the current connection, and since when.
  std::pair<bool, WallTime> Connected() const;
  // Why the last connection ended; empty while connected.
  std::string LastError() const;
  // Job streams being handled now.
  int64_t Inflight() const { return jobs_.inflight(); }

  void SetContribution(bool enabled, int64_t pausedUntil);
  // An update's hold on new jobs (JobServer::hold): while held the node takes
  // no new job, whatever the contribution setting, which it leaves as it is.
  void holdJobs() { jobs_.hold(); }
  void releaseJobs() { jobs_.release(); }
  // Sent with the next REGISTER only.
  void SetPendingRollback(protocol::RollbackInfo info);

 private:
  friend class tunneltest::Peer;

  Tunnel(config::Config cfg, std::shared_ptr<identity::Identity> id, std::shared_ptr<platform::Inspector> insp,
         std::shared_ptr<runtime::Engine> engine, telemetry::Logger logger, std::string agentVersion,
         Options opts);

  Status connectOnce(const Context& ctx);
  Status heartbeatLoop(const Context& ctx, const Context& sessionAlive, yamux::Stream& control,
                       int64_t intervalMS);
  protocol::HeartbeatPayload buildHeartbeat(const Context& ctx, const std::vector<capability::Model>& models);
  void onConfig(const std::optional<protocol::NodeConfig>& settings);
  void applyContribution(const Context& ctx, const std::vector<protocol::DesiredModel>& desired,
                         const std::vector<std::string>& loaded);
  bool contributing() const;
  // Blocks until every reconciliation and job task has ended.
  void waitTasks();

  // Registration: REGISTER out, REGISTER_ACK in and checked, the credential
  // rotated when the hub hands out a new one. Returns the acknowledgement.
  Result<protocol::RegisterAckPayload> registerNode(const Context& ctx, yamux::Stream& control,
                                                    std::vector<capability::Model> models);
  int64_t unixNow() const;
  // A model list cut to fit its frame (model_list.h) is worth a warning.
  void warnListCut(std::string_view type, size_t listed, size_t sent) const;

  const config::Config cfg_;
  const std::shared_ptr<identity::Identity> id_;
  const std::shared_ptr<platform::Inspector> insp_;
  const std::shared_ptr<runtime::Engine> engine_;
  const telemetry::Logger log_;
  const std::string agentVersion_;
  const Options opts_;
  const Clock& clock_;
  const std::function<double()> random_;

  // The link's state: connection, contribution, the rollback to report.
  mutable std::mutex mu_;
  bool connected_ = false;
  WallTime since_{};
  std::string lastErr_;
  bool enabled_ = true;
  int64_t pausedUntil_ = 0;
  std::optional<protocol::RollbackInfo> pendingRollback_;

  // The heartbeat task's own: the models key last sent (survives
  // reconnections), and the ids of the hub's latest non-empty desired list
  // (kept first when a model list must be cut to fit its frame).
  std::mutex keyMu_;
  std::string lastModelsKey_;
  std::set<std::string> desiredIDs_;

  TaskGroup tasks_{opts_.idleThreadTime, clock_};
  Reconciler reconciler_{engine_, log_, clock_, tasks_, opts_.loadWarnInterval};
  JobServer jobs_{engine_, log_, clock_, tasks_, opts_.keepaliveInterval, opts_.onInflight};
};

// The hub URL mapped for WebSocket or plain HTTP (packages/protocol/hub_url.h).
using protocol::toHTTP;
using protocol::toWS;

// "%s:%t:%d:%d" of id, loaded, size and concurrency per model, sorted, joined
// with "|".
std::string modelsKey(const std::vector<capability::Model>& models);
// portal.env's text for these settings.
std::string renderPortalConfig(const protocol::NodeConfig& c);
// Rewrites dir/portal.env (0600, atomically) when its content differs.
void cachePortalConfig(const std::string& dir, const std::optional<protocol::NodeConfig>& c);
// The heartbeat interval for the hub's "heartbeat_ms": fallback below 1,
// else the figure held to [kMinHeartbeat, kMaxHeartbeat].
Duration heartbeatInterval(int64_t ms, Duration fallback);
// Next pause: twice wait, at most max.
Duration nextBackoff(Duration wait, Duration max);
// The extra on top of a pause of wait for a random r in [0, 1): up to a
// quarter of wait, never negative.
Duration backoffJitter(Duration wait, double r);

}  // namespace calvex::tunnel
