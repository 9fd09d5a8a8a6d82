#include "services/agent/cmd/agent/run.h"

#include <cstdlib>
#include <thread>

#include "packages/core/pathutil.h"
#include "packages/core/timefmt.h"
#include "packages/http/client.h"
#include "services/agent/internal/capacity/vram.h"
#include "services/agent/internal/localapi/hub.h"
#include "services/agent/internal/localapi/hub_cache.h"
#include "services/agent/internal/localapi/server.h"
#include "services/agent/internal/runtime/manager.h"
#include "services/agent/internal/update/rollback_report.h"

namespace calvex::agent {

NodeSettings resolveNodeSettings(const protocol::NodeConfig& nc,
                                 const std::function<const char*(const char*)>& getenv) {
  NodeSettings s;
  // The owner's environment beats what the hub pushes.
  s.runOnBattery = nc.RunOnBattery;
  if (const char* v = getenv("CALVEX_RUN_ON_BATTERY")) {
    if (auto b = config::parseBool(v)) s.runOnBattery = *b;
  }
  std::string preset = nc.DiskPreset;
  if (const char* v = getenv("CALVEX_DISK_PRESET"); v && *v) preset = v;
  if (!preset.empty()) s.disk = config::ResolveDiskConfig(preset);
  s.servingProfile = nc.ServingProfile;
  if (const char* v = getenv("CALVEX_SERVING_PROFILE"); v && *v) s.servingProfile = v;
  s.maxLoadedModels = nc.MaxLoadedModels;
  if (const char* v = getenv("CALVEX_MAX_LOADED_MODELS")) {
    if (auto n = config::parseInt64(v)) s.maxLoadedModels = *n;
  }
  return s;
}

localapi::HardwareInfo hardwareSummary(const platform::Inspection& in, int64_t budgetMB) {
  localapi::HardwareInfo h;
  h.RAMMB = in.hardware.RAMMB;
  h.VRAMTotalMB = capacity::totalVRAMMB(in.hardware.GPUs);
  h.UsableVRAMMB = budgetMB;
  h.Arch = in.os.Arch;
  if (!in.hardware.GPUs.empty()) h.GPUVendor = in.hardware.GPUs.front().Vendor;
  return h;
}

Result<int> runAgent(const config::Config& cfg, std::shared_ptr<identity::Identity> id,
                     const telemetry::Logger& log, SignalContext& signals, const IO&) {
  // Hardware, budget and summary.
  auto inspector = std::make_shared<platform::HardwareInspector>(cfg.DataDir);
  platform::Inspection inspection = inspector->Inspect(signals.ctx());
  int64_t budget = capacity::vramBudgetMB(cfg, inspection.hardware.GPUs);
  const localapi::HardwareInfo hardware = hardwareSummary(inspection, budget);

  // Engine and hub link.
  auto manager = runtime::NewManager(budget, cfg);
  if (!manager) return fail(manager.error());
  std::shared_ptr<runtime::Engine> engine = manager->engine();
  std::unique_ptr<HubLink> link = newHubLink(cfg, id, inspector, engine, log);

  if (!id->IsEnrolled()) return fail(Error(std::string(kErrNotEnrolled)));

  // The run's context: SIGINT, SIGTERM or stop.
  const Context& ctx = signals.ctx();

  const WallTime startedAt = realClock().now();
  std::vector<std::string> startupModels;
  if (auto models = engine->ListModels(ctx)) {
    for (const auto& m : *models) startupModels.push_back(m.ID);
  }

  UpdateTarget updateTarget;
  const std::string nodeID = id->NodeID();  // fixed for the life of the run
  http::Client hubClient;                    // the hub requests' own 8 s limit applies

  auto status = [&]() {
    localapi::Status s;
    auto [connected, since] = link->Connected();
    s.Connected = connected;
    if (connected) s.ConnectedSince = formatRFC3339Nano(since);
    localapi::HardwareInfo hw = hardware;
    hw.DiskFreeMB = inspector->DiskFreeMB();
    s.Hardware = hw;
    s.UpdateTarget = updateTarget.get();
    s.Enrolled = !nodeID.empty() && !id->Credential().empty();
    s.Engine = engine->Name();
    s.LastError = link->LastError();
    s.Inflight = link->Inflight();
    s.Version = std::string(kVersion);
    s.NodeID = nodeID;
    s.HubURL = cfg.HubURL;
    s.Models = startupModels;
    s.StartedAt = formatRFC3339Nano(startedAt);
    return s;
  };
  // The tray polls these every 2 s; the hub is asked at most every 30 s.
  localapi::HubAnswerCache<localapi::NodeCatalog> catalogCache(
      [&](const Context& rctx) { return localapi::fetchNodeCatalog(rctx, hubClient, cfg.HubURL, id->Credential()); },
      realClock());
  localapi::HubAnswerCache<localapi::AccountInfo> accountCache(
      [&](const Context& rctx) { return localapi::fetchAccount(rctx, hubClient, cfg.HubURL, id->Credential()); },
      realClock());
  auto models = [&](const Context& rctx) { return catalogCache.get(rctx); };
  auto account = [&](const Context& rctx) { return accountCache.get(rctx); };
  localapi::Server server(joinPath(cfg.DataDir, localapi::kSocketName), status, models, account);
  std::thread serverTask([&] {
    if (auto st = server.Serve(ctx); !st) log.warn(kMsgControlSocketFailed, {{"err", st.error()}});
  });

  // The VRAM reserve loop is not part of this build; say so only when asked for.
  if (cfg.Reserve && engine->Name() != "builtin") {
    log.warn(kMsgReserveNotBuiltin, {{"engine", engine->Name()}});
  } else if (cfg.Reserve) {
    log.warn("CALVEX_RESERVE set but this build has no vram reserve loop; reserve disabled");
  }

  link->SetReason([engine]() -> protocol::NodeReason {
    auto [hctx, cancel] = withTimeout(Context(), kHealthLimit);
    if (!engine->Health(hctx)) return protocol::kReasonEngineError;
    return protocol::kReasonUnknown;
  });
  link->SetContribution(cfg.Enabled, cfg.PausedUntil);
  link->SetApplyConfig([log](const protocol::NodeConfig& nc) {
    NodeSettings s = resolveNodeSettings(nc, [](const char* k) { return std::getenv(k); });
    // The built-in engine takes disk and serving settings once it can serve;
    // the engines of this build have none to take.
    log.debug("node settings", {{"serving_profile", s.servingProfile},
                                {"max_loaded_models", s.maxLoadedModels},
                                {"run_on_battery", s.runOnBattery}});
  });

  if (auto report = update::TakeRollbackReport(cfg.DataDir)) {
    log.warn(kMsgRolledBack, {{"from", report->From}, {"to", report->To}, {"reason", report->Reason}});
    link->SetPendingRollback(protocol::RollbackInfo{report->From, report->To, report->Reason, report->TS});
  }

  // Directives wait here for the update loop (a later part of the agent);
  // the newest one replaces one not yet taken.
  UpdateChannel updates;
  link->SetOnUpdate([&updateTarget, &updates](const std::string& target, bool allowDowngrade) {
    updateTarget.set(target);
    updates.offer(protocol::UpdateDirective{target, allowDowngrade});
  });

  log.info(kMsgAgentStarting, {{"node", nodeID}, {"hub", cfg.HubURL}});
  calvex::Status ran = link->Run(ctx);

  manager->Close();
  // The control server watches the same context; a hub link that ended by
  // itself still has to stop it.
  signals.stop();
  serverTask.join();
  if (!ran && is(ran.error(), kCanceled)) {
    log.info(kMsgAgentStopped);
    return 0;
  }
  if (!ran) return fail(ran.error());
  log.info(kMsgAgentStopped);
  return 0;
}

}  // namespace calvex::agent
