#include "services/agent/cmd/agent/cli.h"

#include <optional>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/http/client.h"
#include "packages/lazyssl/lazyssl.h"
#include "packages/process/command.h"
#include "packages/telemetry/logger.h"
#include "services/agent/cmd/agent/ctl.h"
#include "services/agent/cmd/agent/enrollment.h"
#include "services/agent/cmd/agent/instance_lock.h"
#include "services/agent/cmd/agent/print_status.h"
#include "services/agent/cmd/agent/run.h"
#include "services/agent/cmd/agent/self_update_run.h"
#include "services/agent/cmd/agent/signals.h"
#include "services/agent/internal/capacity/vram.h"
#include "services/agent/internal/platform/hardware.h"
#include "services/agent/internal/runtime/builtin/select.h"
#include "services/agent/internal/service/service.h"
#include "services/agent/internal/hubapi/enroll.h"

namespace calvex::agent {
namespace {

void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

std::string flagValue(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == name && i + 1 < args.size()) return args[i + 1];
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      return std::string(a.substr(name.size() + 1));
    }
  }
  return "";
}

Result<int> run(std::string_view sub, const std::vector<std::string>& args, const IO& io) {
  // Signals are taken by one watcher thread; the block must be in place
  // before any other thread starts so that every thread inherits it.
  std::unique_ptr<SignalContext> signals;
  if (sub == "login" || sub == "run") signals = std::make_unique<SignalContext>();

  // The option stands for CALVEX_DATA_DIR, for this process and the
  // environment it gives its children and the service.
  config::Config cfg;
  Status loaded = io.loadConfig(cfg, config::LoadOptions{io.environment, flagValue(args, "--data-dir")});
  if (sub == "ctl") {
    // `ctl poll` also reports the enrollment on disk, as `status --json` does.
    auto enrollment = [&] { return statusJSONOnDisk(loaded, cfg); };
    CALVEX_TRY(runCtl(args, cfg, io.out, enrollment));
    return 0;
  }
  if (sub == "service") {
    CALVEX_TRY(service::runService(args, cfg, io.out));
    return 0;
  }
  if (!loaded) return fail(loaded.error());
  if (sub == "run" || sub == "login" || sub == "enroll" || sub == "update") {
    // These use TLS and keys: a missing OpenSSL stops them here, before
    // they act, not at their first call into it.
    CALVEX_TRY(lazyssl::load());
  }

  std::optional<InstanceLock> lock;
  if (sub == "run") {
    // The log file of `run` lives in the data directory, which on a first
    // start does not exist yet; without this the first run would log to
    // stderr only.
    (void)makeDirs(cfg.DataDir, 0700);
    // Before anything acts on the directory (the engine reaps inference
    // servers it takes for strays): a second agent stops here.
    auto taken = InstanceLock::acquire(cfg.DataDir);
    if (!taken) return fail(taken.error());
    lock.emplace(std::move(*taken));
  }
  telemetry::Logger log = sub == "run" ? telemetry::NewFileLogger(cfg.LogLevel, cfg.LogFile)
                                       : telemetry::NewLogger(cfg.LogLevel);
  for (const Error& w : cfg.Warnings) log.warn(kMsgEnvFileIgnored, {{"err", w}});

  auto id = loadIdentity(cfg);
  if (!id) return fail(id.error());

  if (sub == "login" || sub == "enroll") {
    process::HostCommandRunner tools(cfg.Env);
    auto inspector = std::make_shared<platform::HardwareInspector>(cfg.DataDir, tools);
    // Created as for `run` (with no VRAM budget): the built-in engine's
    // start-up work happens here too. That work reaps the inference servers
    // it takes for strays, so it waits for a directory no agent runs on:
    // while one does, the servers are its own. Provisioning the engine is
    // left to `run`.
    if (auto idle = InstanceLock::acquire(cfg.DataDir)) {
      runtime::BuiltinOptions opts;
      opts.provisionEngine = false;
      auto manager = runtime::NewManager(cfg, std::move(opts));
      if (!manager) return fail(manager.error());
    }
    http::Options httpOpts = http::Options::withTimeout(hubapi::kEnrollRequestTimeout);
    httpOpts.caFile = cfg.CAFile;
    http::Client client(httpOpts);
    hubapi::EnrollDeps deps;
    deps.hubURL = cfg.HubURL;
    deps.id = *id;
    deps.http = &client;
    deps.log = log;
    deps.agentVersion = std::string(kVersion);
    deps.describe = [inspector](const Context& ctx) {
      auto in = inspector->Inspect(ctx);
      return hubapi::HostDescription{std::move(in.os), std::move(in.hardware)};
    };
    deps.out = io.out;
    deps.openBrowser = [&cfg](const std::string& address) { return hubapi::openBrowser(cfg.Env, address); };
    if (sub == "login") {
      CALVEX_TRY(hubapi::LoginBrowser(signals->ctx(), deps));
    } else {
      std::string token = args.empty() ? cfg.EnrollmentToken : args[0];
      auto [ctx, cancel] = withCancel(Context());
      CALVEX_TRY(hubapi::Enroll(ctx, deps, token));
    }
    put(io.out, fmt::format("enrolled as {}\n", (*id)->NodeID()));
    return 0;
  }
  if (sub == "status") {
    if (!args.empty() && args[0] == "--json") {
      CALVEX_TRY(printStatusJSON(**id, cfg, io.out));
    } else {
      CALVEX_TRY(printStatus(**id, cfg, io.out));
    }
    return 0;
  }
  if (sub == "update") {
    CALVEX_TRY(update::runUpdate(Context(), cfg, selfUpdateEnv(cfg, log), io.out));
    return 0;
  }
  if (sub == "run") return runAgent(cfg, *id, log, *signals, io);
  put(io.out, kUsage);
  return 2;
}

int Main(const std::vector<std::string>& args, const IO& io) {
  if (args.empty()) {
    put(io.out, kUsage);
    return 2;
  }
  if (args[0] == "version") {
    put(io.out, fmt::format("{}\n", kVersion));
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto r = run(args[0], rest, io);
  if (!r) {
    put(io.err, fmt::format("error: {}\n", r.error().message()));
    return 1;
  }
  return *r;
}

}  // namespace calvex::agent
