// Tunnel: the node's one long-lived link to the hub.
//
// Run keeps a connection up for as long as the agent runs: it dials the
// hub's WebSocket endpoint with the node credential, runs a yamux client
// session over it, opens the control stream, registers, then runs the
// heartbeat loop on the control stream while a second task accepts job
// streams. Any failure tears the connection down (control stream, session,
// WebSocket, in that order) and dials again after a pause that starts at
// ReconnectMin, doubles up to ReconnectMax, and falls back to ReconnectMin
// after a connection that lasted 30 s.
//
// Heartbeat acknowledgements carry node settings (applied, cached in
// portal.env), desired models (reconciled in a task of their own, at most one
// working at a time) and update directives (handed to the on-update
// callback). Every job stream gets a task that runs the dispatch on the
// engine and streams the output back.
//
// Threads and ownership: Run is called from one thread at a time. The status
// accessors and setters may be called from any thread; the Set*-callbacks must
// be installed before Run starts. Every task the tunnel starts (job tasks,
// keepalives, reconciliations) is joined before Run returns and before the
// destructor finishes, so the engine, inspector and identity handed to New
// need only outlive the Tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/net/byte_stream.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"
#include "packages/yamux/session.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/identity/identity.h"
#include "services/agent/internal/platform/hardware.h"
#include "services/agent/internal/runtime/engine.h"
#include "services/agent/internal/tunnel/keepalive.h"
#include "services/agent/internal/tunnel/tasks.h"

namespace calvex::tunnel {

using namespace std::chrono_literals;

inline constexpr std::string_view kConnectPath = "/control/v1/connect";
inline const ErrorKind kErrNotEnrolled{"agent is not enrolled"};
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

// Settings fixed by the hub protocol, adjustable so tests need not wait for
// real seconds. The defaults are the production values.
struct Options {
  const Clock* clock = nullptr;  // nullptr: the real clock
  Dialer dial;                   // empty: webSocketDialer()
  yamux::Config session = defaultSessionConfig();
  // A connection lasting this long resets the back-off.
  Duration stableAfter = 30s;
  // Heartbeat interval when the hub names none.
  Duration defaultHeartbeat = 10s;
  // How long a HEARTBEAT_ACK may take (a real-time read deadline).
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
  int64_t Inflight() const { return inflight_.load(); }

  void SetReason(std::function<protocol::NodeReason()> f) { reason_ = std::move(f); }
  void SetApplyConfig(std::function<void(const protocol::NodeConfig&)> f) { applyConfig_ = std::move(f); }
  void SetOnUpdate(std::function<void(const std::string& target, bool allowDowngrade)> f) {
    onUpdate_ = std::move(f);
  }
  void SetContribution(bool enabled, int64_t pausedUntil);
  // Sent with the next REGISTER only.
  void SetPendingRollback(protocol::RollbackInfo info);

  // What the enrollment commands use.
  const config::Config& config() const { return cfg_; }
  identity::Identity& identity() const { return *id_; }
  platform::Inspector& inspector() const { return *insp_; }
  const std::string& agentVersion() const { return agentVersion_; }

  // --- internal steps, public for the tests of this library ---

  Status connectOnce(const Context& ctx);
  Status heartbeatLoop(const Context& ctx, const Context& sessionAlive, yamux::Stream& control,
                       int64_t intervalMS);
  protocol::HeartbeatPayload buildHeartbeat(const Context& ctx, const std::vector<capability::Model>& models);
  void onConfig(const std::optional<protocol::NodeConfig>& settings);
  void applyContribution(const Context& ctx, const std::vector<protocol::DesiredModel>& desired,
                         const std::vector<std::string>& loaded);
  bool contributing() const;
  void reconcileModels(const Context& ctx, const std::vector<protocol::DesiredModel>& desired,
                       const std::vector<std::string>& loaded);
  // Starts a job task per accepted stream until accepting fails.
  void acceptJobs(const Context& ctx, yamux::Session& session);
  void handleJob(const Context& ctx, std::shared_ptr<yamux::Stream> stream);
  // Blocks until every reconciliation and job task has ended.
  void waitTasks();

 private:
  Tunnel(config::Config cfg, std::shared_ptr<identity::Identity> id, std::shared_ptr<platform::Inspector> insp,
         std::shared_ptr<runtime::Engine> engine, telemetry::Logger logger, std::string agentVersion,
         Options opts);

  struct Reconcile;
  void reconcileTask(const Context& ctx, std::vector<std::string> unload, std::vector<std::string> load,
                     std::shared_ptr<Reconcile> self, std::shared_ptr<Reconcile> previous);
  int64_t unixNow() const;

  const config::Config cfg_;
  const std::shared_ptr<identity::Identity> id_;
  const std::shared_ptr<platform::Inspector> insp_;
  const std::shared_ptr<runtime::Engine> engine_;
  const telemetry::Logger log_;
  const std::string agentVersion_;
  const Options opts_;
  const Clock& clock_;

  mutable std::mutex mu_;
  bool connected_ = false;
  WallTime since_{};
  std::string lastErr_;
  bool enabled_ = true;
  int64_t pausedUntil_ = 0;
  std::optional<protocol::RollbackInfo> pendingRollback_;

  std::mutex warnMu_;
  std::map<std::string, SteadyTime> loadWarnAt_;

  std::mutex reconcileMu_;
  std::optional<CancelHandle> reconcileCancel_;
  std::string reconcileGoal_;
  std::shared_ptr<Reconcile> reconcileDone_;

  std::mutex keyMu_;
  std::string lastModelsKey_;

  std::atomic<int64_t> inflight_{0};

  std::function<protocol::NodeReason()> reason_;
  std::function<void(const protocol::NodeConfig&)> applyConfig_;
  std::function<void(const std::string&, bool)> onUpdate_;

  TaskGroup tasks_{opts_.idleThreadTime};
  KeepaliveTimer keepalives_{clock_, opts_.keepaliveInterval, tasks_};
};

// The hub URL with its scheme mapped for WebSocket (ws, wss) or plain HTTP
// (http, https), its path replaced by path and its query dropped.
Result<std::string> toWS(std::string_view hubURL, std::string_view path);
Result<std::string> toHTTP(std::string_view hubURL, std::string_view path);

// "%s:%t:%d:%d" of id, loaded, size and concurrency per model, sorted, joined
// with "|".
std::string modelsKey(const std::vector<capability::Model>& models);
// portal.env's text for these settings.
std::string renderPortalConfig(const protocol::NodeConfig& c);
// Rewrites dir/portal.env (0600, atomically) when its content differs.
void cachePortalConfig(const std::string& dir, const std::optional<protocol::NodeConfig>& c);
// The trailer error code for an engine error.
std::string jobErrorCode(const Error& err);
// The heartbeat interval for the hub's "heartbeat_ms": fallback below 1,
// else the figure held to [kMinHeartbeat, kMaxHeartbeat].
Duration heartbeatInterval(int64_t ms, Duration fallback);
// Next pause: twice wait, at most max.
Duration nextBackoff(Duration wait, Duration max);

}  // namespace calvex::tunnel
