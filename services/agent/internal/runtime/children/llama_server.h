// llama-server children: finding the program, its command line, starting a
// child and waiting until it answers, refusing one that came up off the GPU,
// and stopping it.
//
// Each language or embedding model the built-in engine serves runs in its
// own llama-server process on a free loopback port. Start-up (startServer)
// runs in the loading task and holds no engine lock; it ends promptly when
// the caller's context ends, killing the half-started child. Every started
// child is reaped by its exit watch (child.h) and handed to the caller as a
// LlamaServer to be supervised (supervisor.h); stop() asks it to end through
// signals and waits, with a limit, for the watch to see the exit.
//
// On Linux every child is started so that the kernel kills it when the agent
// dies, even by SIGKILL: no server outlives the agent that started it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "packages/process/environment.h"
#include "packages/process/process.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/runtime/children/child.h"
#include "services/agent/internal/runtime/children/pid_registry.h"
#include "services/agent/internal/runtime/children/ports.h"
#include "services/agent/internal/runtime/children/readiness.h"
#include "services/agent/internal/runtime/engine/engine.h"
#include "services/agent/internal/runtime/gguf/serving_plan.h"
#include "services/agent/internal/runtime/llamaclient/openai_compat.h"

namespace calvex::runtime {

using namespace std::chrono_literals;

inline constexpr std::string_view kLlamaServerName = "llama-server";
inline constexpr std::string_view kSandboxTool = "sandbox-exec";
// What a sandboxed child may do: read anything, write only below DATA_DIR,
// the temporary directories and the devices, and open no outbound
// connection to a remote address.
inline constexpr std::string_view kSandboxProfile =
    "(version 1)\n"
    "(allow default)\n"
    "(deny file-write*)\n"
    "(allow file-write*\n"
    "  (subpath (param \"DATA_DIR\"))\n"
    "  (subpath \"/private/var/folders\")\n"
    "  (subpath \"/private/tmp\")\n"
    "  (subpath \"/dev\"))\n"
    "(deny network-outbound (remote ip))\n";

// A model planned at this size or more must show that it holds VRAM.
inline constexpr int64_t kResidencyMinMB = 2048;
inline constexpr Duration kReadyTimeout = 180s;
inline constexpr Duration kHealthProbeLimit = 2s;
// Readiness probes start fast (a small model is ready in tens of
// milliseconds) and back off to once a second.
inline constexpr Duration kFirstProbeGap = 50ms;
inline constexpr Duration kProbeGapMax = 1s;
inline constexpr Duration kStopGrace = 5s;

// The server program: the override when given; else next to the agent's own
// executable (exeDir), then in "<engineDir>/current", each as "llama-server"
// then "llama-server.exe"; then the search path pathList (the children's
// PATH). Empty when none is found.
std::string resolveLlamaServer(const std::string& override, const std::string& engineDir,
                               const std::string& exeDir, std::string_view pathList);

std::vector<std::string> buildLlamaServerArgs(const std::string& modelPath, int port, const std::string& alias,
                                              bool embedding, const std::string& pooling, int64_t parallel,
                                              int64_t totalCtx, const std::string& projectorPath);

// Runs program under sandbox-exec with writableDir as DATA_DIR, when enabled,
// both program and directory are known and sandbox-exec is on the search
// path pathList; otherwise unchanged. Returns whether it wrapped.
bool wrapSandbox(std::string& program, std::vector<std::string>& args, const std::string& writableDir,
                 bool enabled, std::string_view pathList);

// The two VRAM queries the residency check relies on; either may be empty
// (no answer).
struct VRAMQueries {
  std::function<std::optional<int64_t>(pid_t)> processMB;
  std::function<std::optional<int64_t>()> freeMB;
};

// Refuses a child that is ready but shows no sign of holding VRAM.
Status checkGPUResidency(pid_t pid, int64_t footprintMB, int64_t freeBeforeMB, const VRAMQueries& q);

// One running llama-server child.
struct LlamaServer : Child {
  std::shared_ptr<OpenAICompatEngine> eng;  // client of the child, base URL http://127.0.0.1:<port>/v1
  bool hasProjector = false;
  int64_t footprintMB = 0;
};

// What startServer needs of the engine. The hooks are called without any
// engine lock held.
struct ServerSettings {
  std::string binOverride;
  std::string engineDir;
  std::string modelsDir;
  bool sandbox = true;
  // Directory of the agent's own executable; empty: looked up.
  std::optional<std::string> exeDir;
  // The environment children start with (the configuration's); its PATH is
  // where the server program and sandbox-exec are looked up.
  process::Environment environment{};
};

struct ServerHooks {
  // Path of the model's weights in the store, and of its projector when the
  // store has one.
  std::function<std::string(const std::string& id)> modelPath;
  std::function<std::optional<std::string>(const std::string& id)> projectorPath;
  VRAMQueries vram;
  // Offers ports for children; empty: net::freeLoopbackPort.
  PortBook::Source ports;
};

// Starts, checks and stops llama-server children for the built-in engine.
// Safe from any thread.
class ServerLauncher {
 public:
  ServerLauncher(ServerSettings settings, ServerHooks hooks, ServingPlanner& planner, const PidRegistry& pids,
                 telemetry::Logger log, const Clock& clock = realClock())
      : s_(std::move(settings)), hooks_(std::move(hooks)), planner_(planner), pids_(pids),
        log_(std::move(log)), clock_(clock), ports_(PortBook::create(hooks_.ports)) {}

  // The resolved program, kept once found; an empty result is looked up
  // again next time, so a program provisioned later is found.
  std::string binPath();

  // Starts a child for id and waits until it answers as that model,
  // checking the gate (when given) throughout the warm-up. The returned
  // server is still to be handed to a supervisor.
  Result<std::shared_ptr<LlamaServer>> startServer(const Context& ctx, const std::string& id, LoadGate* gate);

  // Stops a child of any kind: its first stop signal, up to 5 s for its exit
  // watch to see it end, then SIGKILL and up to 5 s more. Never fails and
  // never waits longer; done tells whether the child ended.
  void stop(Child& child) const;
  // Stops all at the same time (each on a thread of its own where one can be
  // started); returns within one child's limits. The children that have not
  // ended by then are returned.
  std::vector<std::shared_ptr<Child>> stopAll(const std::vector<std::shared_ptr<Child>>& children) const;

  // Forgets a child and kills it; its exit watch reaps it. No waiting.
  void killAndForget(Child& child) const;

  const PidRegistry& registry() const { return pids_; }
  // The ports handed to children; other kinds of children take theirs here
  // too, so no two children are ever given one port.
  const std::shared_ptr<PortBook>& ports() const { return ports_; }
  const Clock& clock() const { return clock_; }
  const telemetry::Logger& logger() const { return log_; }

  // Tests shorten the readiness deadline; the benchmark compares probe
  // schedules (first gap, doubling up to the longest).
  void setReadyTimeout(Duration d) { readyTimeout_ = d; }
  void setProbeGaps(Duration first, Duration longest) {
    firstProbeGap_ = first;
    probeGapMax_ = longest;
  }

 private:
  ServerSettings s_;
  ServerHooks hooks_;
  ServingPlanner& planner_;
  const PidRegistry& pids_;
  telemetry::Logger log_;
  const Clock& clock_;
  Duration readyTimeout_ = kReadyTimeout;
  Duration firstProbeGap_ = kFirstProbeGap;
  Duration probeGapMax_ = kProbeGapMax;
  const std::shared_ptr<PortBook> ports_;
  std::mutex binMu_;
  std::string binCache_;
};

}  // namespace calvex::runtime
