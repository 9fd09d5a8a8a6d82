/*
 * Finds the llama-server program, builds its command line, can wrap it in sandbox-exec, and takes
 * one child from a port lease to a ready, GPU-resident server. startServer asks the planner for
 * sizes, checks free VRAM, spawns through spawnChild, then gives waitUntilReady callbacks that
 * probe the child, watch its done signal, kill it, check the load gate and verify residency. stop
 * and stopAll drop the pid from the registry before signalling, then wait on done through the
 * clock for at most kStopGrace per phase. binPath keeps the first non-empty path under its own
 * mutex.
 */
#include "services/agent/internal/runtime/children/llama_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "services/agent/internal/runtime/children/served_models.h"
#include "packages/core/pathutil.h"

namespace calvex::runtime {

namespace {

// Only whether stat succeeds, so a directory of that name also counts.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The override is returned without checking it exists. With exeDir "/opt/c/bin" and engineDir
// "/e", the order is /opt/c/bin/llama-server, /opt/c/bin/llama-server.exe,
// /e/current/llama-server, /e/current/llama-server.exe, then each name on pathList.
std::string resolveLlamaServer(const std::string& override, const std::string& engineDir,
                               const std::string& exeDir, std::string_view pathList) {
  if (!override.empty()) return override;
  const std::string names[] = {std::string(kLlamaServerName), std::string(kLlamaServerName) + ".exe"};
  std::vector<std::string> dirs;
  if (!exeDir.empty()) dirs.push_back(exeDir);
  if (!engineDir.empty()) dirs.push_back(engineDir + "/current");
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      std::string p = dir + "/" + name;
      if (exists(p)) return p;
    }
  }
  for (const auto& name : names) {
    if (auto p = process::findProgram(name, pathList)) return *p;
  }
  return "";
}

// The server binds to loopback only, and the alias is the model id that the readiness probe asks
// for. Embedding models get --embedding, plus --pooling when one is given; others get --jinja. A
// parallel below 1 becomes 1, and a totalCtx of 0 or less leaves out the context flags. For
// example, an embedding model with parallel 0 and totalCtx 4096 gets "--parallel 1 --ctx-size 4096
// --batch-size 4096 --ubatch-size 4096".
std::vector<std::string> buildLlamaServerArgs(const std::string& modelPath, int port, const std::string& alias,
                                              bool embedding, const std::string& pooling, int64_t parallel,
                                              int64_t totalCtx, const std::string& projectorPath) {
  std::vector<std::string> a = {"--model", modelPath,   "--host",         "127.0.0.1", "--port",
                                std::to_string(port), "--alias", alias, "--n-gpu-layers", "999"};
  if (embedding) {
    a.push_back("--embedding");
    if (!pooling.empty()) {
      a.push_back("--pooling");
      a.push_back(pooling);
    }
  } else {
    a.push_back("--jinja");
  }
  a.push_back("--parallel");
  a.push_back(std::to_string(std::max<int64_t>(parallel, 1)));
  if (totalCtx > 0) {
    std::string ctx = std::to_string(totalCtx);
    a.insert(a.end(), {"--ctx-size", ctx});
    // Embedding batch sizes equal the whole context, so an input as long as the context fits in
    // one batch.
    if (embedding) a.insert(a.end(), {"--batch-size", ctx, "--ubatch-size", ctx});
  }
  // A projector is passed only for non-embedding models.
  if (!embedding && !projectorPath.empty()) a.insert(a.end(), {"--mmproj", projectorPath});
  return a;
}

// Once wrapped, the command reads: sandbox-exec -D DATA_DIR=<dir> -p <profile text> <program>
// <args...>. Program and args are left untouched when it returns false.
bool wrapSandbox(std::string& program, std::vector<std::string>& args, const std::string& writableDir,
                 bool enabled, std::string_view pathList) {
  if (!enabled || writableDir.empty() || program.empty()) return false;
  auto tool = process::findProgram(kSandboxTool, pathList);
  if (!tool) return false;
  std::vector<std::string> wrapped = {"-D", "DATA_DIR=" + writableDir, "-p", std::string(kSandboxProfile),
                                      program};
  wrapped.insert(wrapped.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  program = *tool;
  args = std::move(wrapped);
  return true;
}

// Small models, and starts without a free-VRAM reading (freeBeforeMB < 0), are not checked. The
// bar is a quarter of the footprint: 8000 MB needs 2000. The process query passing is enough.
// Otherwise the check fails only if free VRAM dropped by less than the bar, so free 10000 then
// 9500 fails. If neither query answers, it passes.
Status checkGPUResidency(pid_t pid, int64_t footprintMB, int64_t freeBeforeMB, const VRAMQueries& q) {
  if (footprintMB < kResidencyMinMB || freeBeforeMB < 0) return ok();
  const int64_t expected = footprintMB / 4;
  if (q.processMB) {
    if (auto used = q.processMB(pid); used && *used >= expected) return ok();
  }
  if (q.freeMB) {
    if (auto freeNow = q.freeMB(); freeNow && freeBeforeMB - *freeNow < expected) {
      return fail(errorf(
          "engine is ready but shows no GPU residency (model ~{} MB; pid {} holds no VRAM and free VRAM "
          "dropped {} MB, expected ≥{}) — refusing to serve on CPU (issue #317)",
          footprintMB, pid, freeBeforeMB - *freeNow, expected));
    }
  }
  return ok();
}

// The configured exeDir comes first, then the running executable's directory. If both are missing,
// only engineDir and PATH are searched.
std::string ServerLauncher::binPath() {
  std::lock_guard lk(binMu_);
  if (!binCache_.empty()) return binCache_;
  std::string exeDir;
  if (s_.exeDir) {
    exeDir = *s_.exeDir;
  } else if (auto exe = process::executablePath()) {
    exeDir = dirOf(*exe);
  }
  std::string p = resolveLlamaServer(s_.binOverride, s_.engineDir, exeDir, s_.environment.get("PATH"));
  if (!p.empty()) binCache_ = p;
  return p;
}

// No stop signal or grace is given here; the pid simply leaves the registry before the kill.
void ServerLauncher::killAndForget(Child& child) const {
  if (child.cmd.pid() <= 0) return;
  pids_.forget(child.cmd.pid());
  (void)child.cmd.signal(SIGKILL);
}

// stopping is set before any signal, so the exit that follows is not respawned. Each wait is
// capped at kStopGrace, so a stop takes about 10 s at most.
void ServerLauncher::stop(Child& child) const {
  if (child.cmd.pid() <= 0) return;
  child.stopping = true;
  pids_.forget(child.cmd.pid());
  (void)child.cmd.signal(child.stopSignal);
  if (child.done.waitFor(clock_, kStopGrace)) return;
  (void)child.cmd.signal(SIGKILL);
  (void)child.done.waitFor(clock_, kStopGrace);
}

std::vector<std::shared_ptr<Child>> ServerLauncher::stopAll(
    const std::vector<std::shared_ptr<Child>>& children) const {
  // Each jthread joins when destroyed.
  std::vector<std::jthread> stops;
  std::vector<std::shared_ptr<Child>> here;  // no thread could be started for these
  for (const auto& c : children) {
    try {
      stops.emplace_back([this, c] { stop(*c); });
    } catch (const std::system_error&) {
      here.push_back(c);
    }
  }
  // The rest together on this thread: every first signal, one shared grace,
  // then SIGKILL for those still there and one more shared wait.
  auto waitHere = [&] {
    // One deadline serves all remaining children, so n children cost one grace rather than n.
    const SteadyTime deadline = clock_.steadyNow() + kStopGrace;
    for (const auto& c : here) {
      if (!c->done.raised()) (void)clock_.sleepUntil(c->done.context(), deadline);
    }
  };
  // Children with no pid never started and get no signals.
  std::erase_if(here, [](const std::shared_ptr<Child>& c) { return c->cmd.pid() <= 0; });
  for (const auto& c : here) {
    c->stopping = true;
    pids_.forget(c->cmd.pid());
    (void)c->cmd.signal(c->stopSignal);
  }
  if (!here.empty()) waitHere();
  // Children that already ended are spared the SIGKILL.
  std::erase_if(here, [](const std::shared_ptr<Child>& c) { return c->done.raised(); });
  for (const auto& c : here) (void)c->cmd.signal(SIGKILL);
  if (!here.empty()) waitHere();
  // Each thread's stop is bounded by two graces, so joining keeps the whole call within one
  // child's limits.
  stops.clear();  // joins
  std::vector<std::shared_ptr<Child>> left;
  for (const auto& c : children) {
    if (c->cmd.pid() > 0 && !c->done.raised()) left.push_back(c);
  }
  return left;
}

Result<std::shared_ptr<LlamaServer>> ServerLauncher::startServer(const Context& ctx, const std::string& id,
                                                                 LoadGate* gate) {
  auto lease = ports_->take();
  if (!lease) return fail(lease.error());
  const int port = lease->port();

  const auto plan = planner_.servedPlan(id);
  // A negative planned context means the plan leaves too little room, and nothing is spawned.
  if (plan.ctx < 0) {
    return fail(errorf(
        "llama-server for {}: refusing to serve — the VRAM plan ({} MB budget shared by up to {} models) "
        "leaves a context window below the usable floor ({} tokens; CALVEX_MIN_USABLE_CTX). Free VRAM by "
        "loading fewer models, or lower the floor deliberately",
        id, planner_.vramMB(), planner_.maxLoaded(), planner_.usableFloor()));
  }
  const std::string type = planner_.modelType(id);
  const bool embedding = type == capability::kModelEmbedding;
  std::optional<std::string> projector;
  // A missing hook or an empty answer means no --mmproj.
  if (!embedding && hooks_.projectorPath) projector = hooks_.projectorPath(id);
  const std::string pooling = embedding ? planner_.poolingMode(id) : "";
  std::vector<std::string> args = buildLlamaServerArgs(hooks_.modelPath(id), port, id, embedding, pooling,
                                                       plan.parallel, plan.ctx, projector.value_or(""));
  log_.info("sized llama-server", {{"model", id},
                                   {"type", type},
                                   {"parallel", plan.parallel},
                                   {"ctx_size", plan.ctx},
                                   {"embedding", embedding},
                                   {"pooling", pooling},
                                   {"profile", planner_.profile()},
                                   {"vram_budget_mb", planner_.vramMB()},
                                   {"max_loaded", planner_.maxLoaded()}});

  // The value -1 means no reading was taken, which turns off the residency comparison. A reading
  // below the footprint fails before anything is spawned.
  int64_t freeBefore = -1;
  if (plan.footprintMB > 0 && hooks_.vram.freeMB) {
    if (auto f = hooks_.vram.freeMB()) {
      if (*f < plan.footprintMB) {
        return fail(errorf("llama-server for {}: needs ~{} MB VRAM, only {} MB free", id, plan.footprintMB, *f));
      }
      freeBefore = *f;
    }
  }

  const std::string bin = binPath();
  std::string program = bin;
  const bool sandboxed = wrapSandbox(program, args, s_.modelsDir, s_.sandbox, s_.environment.get("PATH"));
  log_.info("starting llama-server", {{"model", id}, {"port", port}, {"sandboxed", sandboxed}});

  const std::vector<std::string> env = s_.environment.entries();
  auto server = std::make_shared<LlamaServer>();
  server->id = id;
  server->port = port;
  server->server = std::string(kLlamaServerName);
  server->stopSignal = SIGINT;
  server->lease = std::move(*lease);
  server->hasProjector = projector.has_value();
  server->footprintMB = plan.footprintMB;
  server->eng = std::make_shared<OpenAICompatEngine>(fmt::format("http://127.0.0.1:{}/v1", port));
  // The environment is built from bin, not program, so LD_LIBRARY_PATH leads with the server's own
  // directory even when program is sandbox-exec.
  if (auto st = spawnChild(server, {.program = program, .args = std::move(args), .env = serverEnvironment(bin, env)},
                           pids_, clock_);
      !st) {
    return fail(st.error());
  }
  const pid_t pid = server->cmd.pid();

  // The callbacks capture locals by reference and are valid only during the waitUntilReady call
  // below.
  ReadinessSeams seams{
      .probe = [&](const Context& c) { return probeServedModel(c, server->eng->baseURL(), id); },
      .exited = [&] { return server->done.raised(); },
      .kill = [&] { killAndForget(*server); },
      .forget = [&] { pids_.forget(pid); },
      .eachRound = [&]() -> Status {
        // The gate is asked on each probe round, so a VRAM reserve raised during warm-up aborts
        // the load.
        if (gate && !gate->AcceptLoad(0)) {
          return fail(errorf("llama-server for {}: load aborted mid-warmup — VRAM reserve (ADR-0027)", id));
        }
        return ok();
      },
      .onReady = [&]() -> Status {
        // pid was taken right after the spawn, so the check looks at the server process itself.
        if (auto r = checkGPUResidency(pid, plan.footprintMB, freeBefore, hooks_.vram); !r) {
          log_.warn("engine came up off-GPU, refusing to serve", {{"model", id}, {"err", r.error()}});
          return fail(r.error().wrap(fmt::format("llama-server for {}", id)));
        }
        return ok();
      },
  };
  if (auto st = waitUntilReady(ctx, id, seams, clock_,
                               ReadinessOptions{.server = kLlamaServerName,
                                                .timeout = readyTimeout_,
                                                .probeLimit = kHealthProbeLimit,
                                                .firstGap = firstProbeGap_,
                                                .longestGap = probeGapMax_});
      !st) {
    return fail(st.error());
  }
  // Both times are set at readiness, so the supervisor counts quiet and idle time from now rather
  // than from a zero time.
  const SteadyTime now = clock_.steadyNow();
  server->lastUsed = now;
  server->noteAnswer(now);
  return server;
}

}  // namespace calvex::runtime
