/*
 * Implements the connection side of the Tunnel: construction with defaults filled in, the status
 * accessors, the reconnect loop and a single connection attempt. Run calls connectOnce again and
 * again, pausing between attempts with a doubling, jittered back-off. connectOnce dials, starts a
 * yamux session, opens the control stream, starts a thread that accepts job streams, registers,
 * and then hands control to heartbeatLoop until the session or ctx ends. It tears these down in
 * reverse order. The link state (connected_, since_, lastErr_, pendingRollback_) is touched only
 * under mu_, and desiredIDs_ is read under keyMu_.
 */
#include "services/agent/internal/tunnel/tunnel.h"

#include <cctype>
#include <algorithm>
#include <random>
#include <thread>

#include "packages/core/finally.h"
#include "packages/core/jsonstr.h"
#include "packages/protocol/control.h"
#include "packages/websocket/conn.h"
#include "services/agent/internal/capacity/register.h"
#include "services/agent/internal/tunnel/model_list.h"
#include "services/agent/internal/tunnel/stream_io.h"

namespace calvex::tunnel {

namespace {

// Renders s as a JSON string literal, so an unexpected reply type shows up quoted and escaped
// inside the error text.
std::string quoted(std::string_view s) {
  std::string out;
  appendJSONString(out, s, false);
  return out;
}

}  // namespace

// With wait 100ms and max 1s, successive pauses run 200ms, 400ms, 800ms, 1s, 1s.
Duration nextBackoff(Duration wait, Duration max) { return std::min(max, wait * 2); }

Duration backoffJitter(Duration wait, double r) {
  // !(r > 0) also catches NaN, so any r that is not positive, or a wait that is not positive, adds
  // no jitter.
  if (!(r > 0) || wait <= Duration::zero()) return Duration::zero();
  r = std::min(r, 1.0);
  // The result is a quarter of wait scaled by r, computed in double: wait 800ms with r 0.5 gives
  // 100ms.
  return Duration(static_cast<Duration::rep>(static_cast<double>(wait.count()) / 4 * r));
}

// Production session settings; they apply unless Options::session is replaced.
yamux::Config Options::defaultSessionConfig() {
  yamux::Config c;
  c.acceptBacklog = 256;
  c.enableKeepAlive = true;
  c.keepAliveInterval = 30s;
  c.connectionWriteTimeout = 10s;
  c.maxStreamWindow = 262144;
  c.streamOpenTimeout = 75s;
  c.streamCloseTimeout = 5min;
  return c;
}

Dialer webSocketDialer(std::string caFile) {
  // caFile is captured by value, so the dialer stays usable after the caller's string is gone;
  // each call builds fresh DialOptions carrying that call's headers.
  return [caFile = std::move(caFile)](const Context& ctx, const std::string& url,
                                      const std::vector<std::pair<std::string, std::string>>& headers)
             -> Result<std::unique_ptr<net::ByteStream>> {
    websocket::DialOptions o;
    o.headers = headers;
    o.caFile = caFile;
    return websocket::dial(ctx, url, o);
  };
}

std::unique_ptr<Tunnel> Tunnel::New(config::Config cfg, std::shared_ptr<identity::Identity> id,
                                    std::shared_ptr<platform::Inspector> insp,
                                    std::shared_ptr<runtime::Engine> engine, telemetry::Logger logger,
                                    std::string agentVersion, Options opts) {
  // The constructor is private, so std::make_unique cannot reach it; New builds the object with a
  // plain new instead.
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(cfg), std::move(id), std::move(insp), std::move(engine),
                                            std::move(logger), std::move(agentVersion), std::move(opts)));
}

Tunnel::Tunnel(config::Config cfg, std::shared_ptr<identity::Identity> id, std::shared_ptr<platform::Inspector> insp,
               std::shared_ptr<runtime::Engine> engine, telemetry::Logger logger, std::string agentVersion,
               Options opts)
    : cfg_(std::move(cfg)),
      id_(std::move(id)),
      insp_(std::move(insp)),
      engine_(std::move(engine)),
      log_(std::move(logger)),
      agentVersion_(std::move(agentVersion)),
      opts_([&] {
        // Members are initialised in declaration order, so cfg_ is already built here and its
        // CAFile can seed the default dialer.
        if (!opts.dial) opts.dial = webSocketDialer(cfg_.CAFile);
        return std::move(opts);
      }()),
      clock_(opts_.clock ? *opts_.clock : realClock()),
      random_(opts_.random ? opts_.random : [gen = std::make_shared<std::mt19937_64>(std::random_device{}())] {
        return std::uniform_real_distribution<double>(0, 1)(*gen);
      }) {}

Tunnel::~Tunnel() {
  // The running reconciliation is cancelled first so that wait does not sit out a long load; wait
  // then joins every task before the members they use are destroyed.
  reconciler_.cancel();
  tasks_.wait();
}

void Tunnel::waitTasks() { tasks_.wait(); }

int64_t Tunnel::unixNow() const {
  // Whole seconds since the epoch of clock_'s wall time, taken through clock_ so tests control it.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

std::pair<bool, WallTime> Tunnel::Connected() const {
  std::lock_guard lk(mu_);
  return {connected_, since_};
}

std::string Tunnel::LastError() const {
  std::lock_guard lk(mu_);
  return lastErr_;
}

void Tunnel::SetContribution(bool enabled, int64_t pausedUntil) {
  // Stored under mu_ and read there by the heartbeat side; this call itself sends nothing.
  std::lock_guard lk(mu_);
  enabled_ = enabled;
  pausedUntil_ = pausedUntil;
}

void Tunnel::SetPendingRollback(protocol::RollbackInfo info) {
  std::lock_guard lk(mu_);
  pendingRollback_ = std::move(info);
}

void Tunnel::warnListCut(std::string_view type, size_t listed, size_t sent) const {
  log_.warn("model list cut to fit a frame",
            {{"frame", std::string(type)}, {"models", static_cast<int64_t>(listed)}, {"sent", static_cast<int64_t>(sent)}});
}

// ---- connection lifecycle ----

Status Tunnel::Run(const Context& ctx) {
  // Without enrollment there is no credential to dial with, so Run fails before any connection
  // attempt.
  if (!id_->IsEnrolled()) return fail(identity::kErrNotEnrolled);
  // A pause of zero would turn a hub outage into a busy loop.
  const Duration minWait = std::max<Duration>(cfg_.ReconnectMin, 1ms);
  // Clamping keeps back-off from ever going below the minimum: with ReconnectMin 100ms and
  // ReconnectMax 50ms, every pause is 100ms.
  const Duration maxWait = std::max(cfg_.ReconnectMax, minWait);
  Duration backoff = minWait;
  for (;;) {
    SteadyTime start = clock_.steadyNow();
    Status st = connectOnce(ctx);
    // Once ctx has ended, that outcome wins over whatever the attempt returned, and tasks are
    // joined before Run returns.
    if (ctx.done()) {
      tasks_.wait();
      return fail(ctx.err());
    }
    // The measured time covers the whole attempt, dial included. An attempt lasting at least
    // stableAfter restarts the pauses at minWait; shorter ones use the current back-off.
    Duration wait = clock_.steadyNow() - start >= opts_.stableAfter ? minWait : backoff;
    // The cap keeps wait + jitter from overflowing Duration.
    Duration jitter = std::min(backoffJitter(wait, random_()), Duration::max() - wait);
    if (!st) {
      log_.warn("tunnel disconnected; will retry", {{"err", st.error()}, {"backoff", wait}, {"jitter", jitter}});
    }
    {
      std::lock_guard lk(mu_);
      connected_ = false;
      // A successful Status from connectOnce leaves lastErr_ empty.
      lastErr_ = st ? std::string() : st.error().message();
    }
    // sleep returns false when ctx ends during the pause.
    if (!clock_.sleep(ctx, wait + jitter)) {
      tasks_.wait();
      return fail(ctx.err());
    }
    // The next pause is derived from the one just used, so after a stable connection the sequence
    // starts again at twice minWait.
    backoff = nextBackoff(wait, maxWait);
  }
}

Status Tunnel::connectOnce(const Context& ctx) {
  auto url = toWS(cfg_.HubURL, kConnectPath);
  if (!url) return fail(url.error());

  // The credential is read on every attempt, so a credential rotated during registration is used
  // on the next dial.
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + id_->Credential()}};
  auto conn = opts_.dial(ctx, *url, headers);
  if (!conn) return fail(conn.error().wrap("ws dial"));

  auto session = yamux::Session::client(std::move(*conn), opts_.session);
  if (!session) return fail(session.error().wrap("yamux client"));
  std::shared_ptr<yamux::Session> sess = std::move(*session);

  auto opened = sess->open(ctx);
  if (!opened) {
    // The teardown guard does not exist yet at this point, so the session has to be closed by hand
    // here.
    sess->close();
    return fail(opened.error().wrap("open control stream"));
  }
  std::shared_ptr<yamux::Stream> control = std::move(*opened);

  std::vector<capability::Model> models;
  // A failing engine does not stop registration; the node simply registers with an empty model
  // list.
  if (auto listed = engine_->ListModels(ctx)) {
    models = std::move(*listed);
  } else {
    log_.warn("engine ListModels failed; registering with no models", {{"err", listed.error()}});
  }

  // Jobs are accepted from now on, before the acknowledgement. The acceptor
  // ends when the session does; the heartbeat loop watches it.
  Cancelable alive = withCancel(ctx);
  // The thread holds its own copies of ctx and the session pointer. Cancelling alive once
  // acceptJobs returns is how the heartbeat loop learns the session has ended.
  std::thread acceptor([this, ctx, sess, cancel = alive.cancel] {
    jobs_.acceptJobs(ctx, *sess);
    cancel.cancel();
  });
  // Reverse order of opening: control stream, session (and with it the
  // connection), then the acceptor, which ends with the session.
  Finally teardown{[&] {
    control->close();
    sess->close();
    acceptor.join();
  }};

  auto ack = registerNode(ctx, *control, std::move(models));
  if (!ack) return fail(ack.error());
  {
    std::lock_guard lk(mu_);
    // Run clears connected_ after every attempt, so since_ records the start of each new
    // registration.
    if (!connected_) since_ = clock_.now();
    connected_ = true;
    lastErr_.clear();
  }
  if (ack->Config) onConfig(ack->Config);

  // heartbeatLoop gets both contexts: ctx for the agent's life and alive.ctx, which ends with the
  // session.
  return heartbeatLoop(ctx, alive.ctx, *control, ack->HeartbeatMS);
}

Result<protocol::RegisterAckPayload> Tunnel::registerNode(const Context& ctx, yamux::Stream& control,
                                                          std::vector<capability::Model> models) {
  // The count is taken before models is moved, so the warning can report how many the engine
  // listed.
  const size_t listed = models.size();
  protocol::RegisterPayload reg =
      capacity::RegisterPayload(ctx, id_->NodeID(), agentVersion_, *insp_, std::move(models), cfg_);
  {
    // Sent at most once, even when this connection fails right after.
    std::lock_guard lk(mu_);
    // A moved-from optional stays engaged, so the reset is what actually clears the pending
    // rollback.
    reg.LastRollback = std::move(pendingRollback_);
    pendingRollback_.reset();
  }
  // However long the list, the node registers: the list is cut to fit.
  std::set<std::string> desired;
  {
    std::lock_guard lk(keyMu_);
    // The set is copied so that fitModelList runs without holding keyMu_.
    desired = desiredIDs_;
  }
  // A positive return from fitModelList means models were dropped from the frame.
  if (fitModelList(reg, protocol::kMsgRegister, desired) > 0) {
    warnListCut(protocol::kMsgRegister, listed, reg.Models.size());
  }

  StreamIO io(control);
  if (auto st = protocol::WriteControl(ctx, io, protocol::kMsgRegister, reg, clock_); !st) {
    return fail(st.error().wrap("send REGISTER"));
  }
  auto env = protocol::ReadControl(ctx, io);
  if (!env) return fail(env.error().wrap("read REGISTER_ACK"));
  if (env->Type != protocol::kMsgRegisterAck) {
    return fail(Error(fmt::format("unexpected reply {}", quoted(env->Type))));
  }
  auto ack = protocol::decodePayload<protocol::RegisterAckPayload>(*env);
  if (!ack) return fail(ack.error().wrap("decode ack"));
  // A refusal becomes an ordinary failure, and Run retries it after the usual back-off.
  if (!ack->Accepted) return fail(Error(fmt::format("registration refused: {}", ack->Reason)));

  log_.info("registered with hub", {{"node", id_->NodeID()}});

  // Rotation happens only when the hub sends a non-empty credential that differs from the current
  // one. If storing it fails, the failure is logged and registration still succeeds, since this
  // connection is already authenticated.
  if (!ack->Credential.empty() && ack->Credential != id_->Credential()) {
    if (auto st = id_->RotateCredential(ack->Credential); !st) {
      log_.error("persisting rotated node credential failed", {{"err", st.error()}});
    } else {
      log_.info("node credential rotated");
    }
  }
  return ack;
}

}  // namespace calvex::tunnel
