// Heartbeats, node settings and pause.
#include <algorithm>

#include "packages/core/duration.h"
#include "packages/core/files.h"
#include "packages/protocol/control.h"
#include "services/agent/internal/tunnel/model_list.h"
#include "services/agent/internal/tunnel/stream_io.h"
#include "services/agent/internal/tunnel/tunnel.h"

namespace calvex::tunnel {

std::string modelsKey(const std::vector<capability::Model>& models) {
  std::vector<std::string> parts;
  parts.reserve(models.size());
  for (const auto& m : models) {
    parts.push_back(fmt::format("{}:{}:{}:{}", m.ID, m.Loaded ? "true" : "false", m.SizeMB, m.MaxConcurrency));
  }
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) key += '|';
    key += parts[i];
  }
  return key;
}

std::string renderPortalConfig(const protocol::NodeConfig& c) {
  std::string out(kPortalEnvHeader);
  out += fmt::format("CALVEX_ENABLED={}\n", c.Enabled ? "true" : "false");
  out += fmt::format("CALVEX_RUN_ON_BATTERY={}\n", c.RunOnBattery ? "true" : "false");
  if (!c.DiskPreset.empty()) out += fmt::format("CALVEX_DISK_PRESET={}\n", c.DiskPreset);
  if (c.PausedUntil > 0) out += fmt::format("CALVEX_PAUSED_UNTIL={}\n", c.PausedUntil);
  if (!c.ServingProfile.empty()) out += fmt::format("CALVEX_SERVING_PROFILE={}\n", c.ServingProfile);
  if (c.MaxLoadedModels > 0) out += fmt::format("CALVEX_MAX_LOADED_MODELS={}\n", c.MaxLoadedModels);
  return out;
}

void cachePortalConfig(const std::string& dir, const std::optional<protocol::NodeConfig>& c) {
  if (!c || dir.empty()) return;
  std::string text = renderPortalConfig(*c);
  std::string path = dir + "/" + std::string(config::kPortalEnvFile);
  auto current = readFileLimited(path, 1 << 20);
  if (current && *current == text) return;
  // A cache: failing to write it must not disturb the link.
  (void)writeFileAtomic(path, text, 0600);
}

Duration heartbeatInterval(int64_t ms, Duration fallback) {
  if (ms < 1) return fallback;
  return boundedDuration<std::chrono::milliseconds>(ms, kMinHeartbeat, kMaxHeartbeat);
}

bool Tunnel::contributing() const {
  int64_t now = unixNow();
  std::lock_guard lk(mu_);
  return enabled_ && (pausedUntil_ == 0 || now >= pausedUntil_);
}

void Tunnel::onConfig(const std::optional<protocol::NodeConfig>& settings) {
  if (!settings) return;
  // The cache keeps the hub's values; the owner's own (environment and
  // agent.env, read at start) beat them for what the node does.
  cachePortalConfig(cfg_.DataDir, settings);
  config::NodeSettings s = config::resolveNodeSettings(*settings, cfg_.Owner);
  {
    std::lock_guard lk(mu_);
    enabled_ = s.Enabled;
    pausedUntil_ = s.PausedUntil;
  }
  if (opts_.applyConfig) opts_.applyConfig(s);
}

protocol::HeartbeatPayload Tunnel::buildHeartbeat(const Context& ctx, const std::vector<capability::Model>& models) {
  protocol::HeartbeatPayload hb;
  hb.NodeID = id_->NodeID();
  hb.AgentVersion = agentVersion_;
  for (const auto& m : models) {
    if (m.Loaded) hb.Loaded.push_back(m.ID);
    if (m.Resident) hb.Resident.push_back(m.ID);
  }
  hb.DiskFreeMB = insp_->DiskFreeMB();
  hb.Inflight = jobs_.inflight();
  if (auto v = insp_->VRAMFreeMB(ctx)) hb.VRAMFreeMB = *v;
  if (auto* p = runtime::capabilityOf<runtime::ProvisioningReporter>(*engine_)) hb.Provisioning = p->Provisioning();
  if (opts_.reason) hb.Reason = opts_.reason();
  // The key is of the list that would go out, cut to its frame: the same
  // long list is cut the same way and not sent again.
  hb.Models = models;
  size_t listed = models.size();
  size_t cut = [&] {
    std::set<std::string> desired;
    {
      std::lock_guard lk(keyMu_);
      desired = desiredIDs_;
    }
    return fitModelList(hb, protocol::kMsgHeartbeat, desired);
  }();
  std::string key = modelsKey(hb.Models);
  {
    // Stored as soon as it is built: a list lost with a failed send reaches
    // the hub in the next connection's REGISTER anyway.
    std::lock_guard lk(keyMu_);
    if (key == lastModelsKey_) {
      hb.Models.clear();
      return hb;
    }
    lastModelsKey_ = std::move(key);
  }
  if (cut > 0) warnListCut(protocol::kMsgHeartbeat, listed, hb.Models.size());
  return hb;
}

void Tunnel::applyContribution(const Context& ctx, const std::vector<protocol::DesiredModel>& desired,
                               const std::vector<std::string>& loaded) {
  if (contributing() || !desired.empty()) {
    reconciler_.reconcileModels(ctx, desired, loaded);
    return;
  }
  for (const auto& id : loaded) {
    if (auto st = engine_->EnsureUnloaded(ctx, id); !st) {
      log_.warn("unload on pause failed", {{"id", id}, {"err", st.error()}});
    }
  }
}

Status Tunnel::heartbeatLoop(const Context& ctx, const Context& sessionAlive, yamux::Stream& control,
                             int64_t intervalMS) {
  const Duration interval = heartbeatInterval(intervalMS, opts_.defaultHeartbeat);
  StreamIO io(control);
  SteadyTime next = clock_.steadyNow() + interval;
  for (;;) {
    // To the due time, not for a span computed before: a clock that moves
    // before the sleep starts does not delay the heartbeat.
    if (!clock_.sleepUntil(sessionAlive, next)) {
      if (ctx.done()) return fail(ctx.err());
      return fail(kErrSessionClosed);
    }
    // Ticks missed while a heartbeat was handled are not made up.
    SteadyTime now = clock_.steadyNow();
    if (next <= now) next += interval * ((now - next) / interval + 1);

    std::vector<capability::Model> models;
    if (auto listed = engine_->ListModels(ctx)) models = std::move(*listed);
    protocol::HeartbeatPayload hb = buildHeartbeat(ctx, models);
    if (auto st = protocol::WriteControl(ctx, io, protocol::kMsgHeartbeat, hb, clock_); !st) {
      return fail(st.error().wrap("send heartbeat"));
    }
    // The answer's deadline runs on the tunnel's clock; reaching it is an
    // i/o timeout like any other late read.
    Cancelable answer = withTimeout(ctx, opts_.answerDeadline, clock_);
    auto env = protocol::ReadControl(answer.ctx, io);
    if (!env) {
      Error err = answer.ctx.done() && !ctx.done() ? Error(kErrTimeout) : env.error();
      return fail(err.wrap("read HEARTBEAT_ACK"));
    }
    if (env->Type != protocol::kMsgHeartbeatAck) continue;
    auto ack = protocol::decodePayload<protocol::HeartbeatAckPayload>(*env);
    if (!ack) continue;

    onConfig(ack->Config);
    if (!ack->Desired.empty()) {
      // An empty list changes nothing (reconciliation keeps the last one).
      std::lock_guard lk(keyMu_);
      desiredIDs_.clear();
      for (const auto& d : ack->Desired) {
        if (!d.ID.empty()) desiredIDs_.insert(d.ID);
      }
    }
    std::vector<std::string> loaded;
    for (const auto& m : models) {
      if (m.Loaded) loaded.push_back(m.ID);
    }
    applyContribution(ctx, ack->Desired, loaded);
    if (ack->Update && !ack->Update->TargetVersion.empty() && opts_.onUpdate) {
      opts_.onUpdate(ack->Update->TargetVersion, ack->Update->AllowDowngrade);
    }
  }
}

}  // namespace calvex::tunnel
