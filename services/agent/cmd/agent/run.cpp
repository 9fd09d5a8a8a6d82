#include "services/agent/cmd/agent/run.h"

#include <thread>

#include "packages/core/pathutil.h"
#include "packages/core/timefmt.h"
#include "packages/http/client.h"
#include "packages/process/command.h"
#include "services/agent/internal/capacity/vram.h"
#include "services/agent/internal/hubapi/catalog.h"
#include "services/agent/internal/hubapi/hub_cache.h"
#include "services/agent/internal/localapi/server.h"
#include "services/agent/cmd/agent/bundle_update_run.h"
#include "services/agent/cmd/agent/reserve_run.h"
#include "services/agent/cmd/agent/sleep_guard.h"
#include "services/agent/internal/runtime/builtin/select.h"
#include "services/agent/cmd/agent/self_update_run.h"
#include "services/agent/internal/update/rollback_report.h"

namespace calvex::agent {

localapi::HardwareInfo hardwareSummary(const platform::Inspection& in, int64_t budgetMB) {
  localapi::HardwareInfo h;
  h.RAMMB = in.hardware.RAMMB;
  h.VRAMTotalMB = capacity::totalVRAMMB(in.hardware.GPUs);
  h.UsableVRAMMB = budgetMB;
  h.Arch = in.os.Arch;
  if (!in.hardware.GPUs.empty()) h.GPUVendor = in.hardware.GPUs.front().Vendor;
  return h;
}

namespace {

// The hub link's callbacks: the reason from the engine's health check and
// the reserve loop, the node settings handed to the built-in engine and the
// loop, update directives handed to the update loop (the newest replaces one
// not yet taken). builtin and reserve may be null.
HubLinkCallbacks makeHubLinkCallbacks(std::shared_ptr<runtime::Engine> engine, runtime::BuiltinEngine* builtin,
                                  ReserveTask* reserve, const telemetry::Logger& log,
                                  UpdateTarget& updateTarget, UpdateChannel& updates) {
  HubLinkCallbacks c;
  c.reason = [engine, reserve]() -> protocol::NodeReason {
    auto [hctx, cancel] = withTimeout(Context(), kHealthLimit, realClock());
    if (!engine->Health(hctx)) return protocol::kReasonEngineError;
    if (reserve) return reserve->Reason();
    return protocol::kReasonUnknown;
  };
  c.applyConfig = [log, builtin, reserve](const config::NodeSettings& s) {
    if (builtin) builtin->ApplyNodeSettings(s);
    if (reserve) reserve->ApplyNodeSettings(s);
    log.debug("node settings", {{"serving_profile", s.ServingProfile},
                                {"max_loaded_models", s.MaxLoadedModels},
                                {"run_on_battery", s.RunOnBattery}});
  };
  c.onUpdate = [&updateTarget, &updates](const std::string& target, bool allowDowngrade) {
    updateTarget.set(target);
    updates.offer(protocol::UpdateDirective{target, allowDowngrade});
  };
  return c;
}

}  // namespace

Result<int> runAgent(const config::Config& cfg, std::shared_ptr<identity::Identity> id,
                     const telemetry::Logger& log, SignalContext& signals, const IO&) {
  // Hardware, budget and summary.
  // The system tools the agent asks (nvidia-smi, ...) run with the
  // configuration's environment; the runner outlives everything below.
  process::HostCommandRunner tools(cfg.Env);
  auto inspector = std::make_shared<platform::HardwareInspector>(cfg.DataDir, tools);
  platform::Inspection inspection = inspector->Inspect(signals.ctx());
  int64_t budget = capacity::vramBudgetMB(cfg, inspection.hardware.GPUs);
  const localapi::HardwareInfo hardware = hardwareSummary(inspection, budget);

  // Engine and hub link. A node that is not enrolled builds no engine: the
  // engine may start fetching its program.
  if (!id->IsEnrolled()) return fail(Error(identity::kErrNotEnrolled, std::string(kMsgNotEnrolled)));
  auto gate = std::make_shared<ReserveGate>();
  auto selected = runtime::NewManager(cfg, runtime::BuiltinOptions{.vramMB = budget, .gate = gate});
  if (!selected) return fail(selected.error());
  runtime::Manager& manager = selected->manager;
  std::shared_ptr<runtime::Engine> engine = manager.engine();
  runtime::BuiltinEngine* builtin = selected->builtin.get();

  // The run's context: SIGINT, SIGTERM, SIGHUP or stop.
  const Context& ctx = signals.ctx();
  // Say once why a node without a server program serves nothing yet (Health
  // says it at every heartbeat): it is being provisioned, or the owner has to
  // install one.
  if (auto h = engine->Health(ctx); !h) {
    if (builtin && builtin->provisioningEngine()) {
      log.info(kMsgServerProgramProvisioning, {{"err", h.error()}});
    } else {
      log.warn(kMsgNoServerProgram, {{"err", h.error()}});
    }
  }

  // The reserve loop, with the built-in engine only: the VRAM margin when
  // CALVEX_RESERVE asks for it, the battery rule always.
  std::unique_ptr<BuiltinReserveEngine> reserveEngine;
  std::unique_ptr<ReserveTask> reserveTask;
  if (cfg.Reserve && !builtin) log.warn(kMsgReserveNotBuiltin, {{"engine", engine->Name()}});
  if (builtin) {
    reserveEngine = std::make_unique<BuiltinReserveEngine>(*builtin);
    reserveTask = startReserve(
        ctx, cfg, *reserveEngine,
        [gate](std::shared_ptr<reserve::Loop> loop) { gate->attach(std::move(loop)); },
        log);
  }

  // The machine stays awake while jobs run. The hub link counts them and
  // goes first; the guard lets go at the end of the run at the latest, and
  // the hold dies with the agent should it be killed.
  SleepGuard sleepGuard(platform::defaultSleepInhibitor(cfg.Env), log);

  // Directives wait in updates for the update loop.
  UpdateTarget updateTarget;
  UpdateChannel updates;
  HubLinkCallbacks callbacks = makeHubLinkCallbacks(engine, builtin, reserveTask.get(), log, updateTarget, updates);
  callbacks.onInflight = [&sleepGuard](int64_t n) { sleepGuard.inflightChanged(n); };
  std::unique_ptr<HubLink> link = newHubLink(cfg, id, inspector, engine, log, std::move(callbacks));

  const WallTime startedAt = realClock().now();
  std::vector<std::string> startupModels;
  if (auto models = engine->ListModels(ctx)) {
    for (const auto& m : *models) startupModels.push_back(m.ID);
  }

  const std::string nodeID = id->NodeID();  // fixed for the life of the run
  http::Client hubClient(http::Options{.caFile = cfg.CAFile});  // the hub requests' own 8 s limit applies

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
    if (auto* p = runtime::capabilityOf<runtime::ProvisioningReporter>(*engine)) {
      s.Provisioning = p->Provisioning();
      s.ProvisioningError = p->provisioningError();
    }
    s.SleepInhibitor = std::string(sleepGuard.state());
    return s;
  };
  // The tray polls these every 2 s; the hub is asked at most every 30 s.
  hubapi::HubAnswerCache<localapi::NodeCatalog> catalogCache(
      [&](const Context& rctx) { return hubapi::fetchNodeCatalog(rctx, hubClient, cfg.HubURL, id->Credential()); },
      realClock());
  hubapi::HubAnswerCache<localapi::AccountInfo> accountCache(
      [&](const Context& rctx) { return hubapi::fetchHubAccount(rctx, hubClient, cfg.HubURL, id->Credential()); },
      realClock());
  auto models = [&](const Context& rctx) { return catalogCache.get(rctx); };
  auto account = [&](const Context& rctx) { return accountCache.get(rctx); };
  localapi::Server server(joinPath(cfg.DataDir, localapi::kSocketName), status, models, account);
  std::thread serverTask([&] {
    if (auto st = server.Serve(ctx); !st) log.warn(kMsgControlSocketFailed, {{"err", st.error()}});
  });

  link->SetContribution(cfg.Enabled, cfg.PausedUntil);

  if (auto report = update::TakeRollbackReport(cfg.DataDir)) {
    log.warn(kMsgRolledBack, {{"from", report->From}, {"to", report->To}, {"reason", report->Reason}});
    link->SetPendingRollback(protocol::RollbackInfo{report->From, report->To, report->Reason, report->TS});
  }

  // Inside a bundle: the marker, the bundle update loop and the commit
  // check; a start that restored the previous bundle ends the run at once.
  BundleUpdateTasks bundleUpdate(ctx, cfg, log, nodeID, [&signals] { signals.stop(); }, updates, *link);
  // Self-update and its probation watcher (outside an app bundle); an
  // install ends the run through stop.
  SelfUpdateTasks selfUpdate(ctx, cfg, log, [&signals] { signals.stop(); }, updates, *link);

  log.info(kMsgAgentStarting, {{"node", nodeID}, {"hub", cfg.HubURL}});
  calvex::Status ran = link->Run(ctx);

  // The loop stops before the engine: it must not shed or gate a closing engine.
  reserveTask.reset();
  gate->attach(nullptr);
  manager.Close();
  // The control server watches the same context; a hub link that ended by
  // itself still has to stop it.
  signals.stop();
  serverTask.join();
  if (!ran && is(ran.error(), kErrCanceled)) {
    log.info(kMsgAgentStopped);
    return 0;
  }
  if (!ran) return fail(ran.error());
  log.info(kMsgAgentStopped);
  return 0;
}

}  // namespace calvex::agent
