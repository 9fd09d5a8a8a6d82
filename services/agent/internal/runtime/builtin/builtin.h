// BuiltinEngine: the engine a node normally runs. It serves each language or
// embedding model from its own llama-server child and owns the model
// lifecycle around those children: what is listed to the hub, how a model
// is fetched, sized, admitted by the VRAM reserve and started, how it is
// taken out, how jobs reach the right child, how load progress is reported
// and how everything stops.
//
// The hub's model descriptions are kept while their model is on disk,
// running, loading or in the latest desired list, and forgotten after: the
// listing (and with it REGISTER and HEARTBEAT) stays as long as what the node
// holds or is asked for, however many ids the hub has named over time.
//
// Locks: mu guards the maps (servers, specs, desired, loading, prog, start
// failures), the gate and the disk budget; it is held only for map work and, in ListModels and Loaded,
// while plans are computed (the planner's ctxMu is always taken after mu).
// Nothing holds mu across a download, a process start or a stop, and the
// gate is called without it. Jobs find their child under mu and then talk to
// it with no engine lock, so many jobs run at once on one child.
//
// Image models run the same way in sd-server children (diffusion/launch.h),
// kept in a map of their own; the shared files they all need are fetched on
// the first image load and count against the disk budget, pinned while an
// image model is loaded or loading.
//
// Every child has one supervisor task (supervisor.h); the tasks are joined by
// Close, which also ends any respawn wait. Close stops the children within
// one child's stop limits (about 10 s) whatever they do; after it the engine
// loads nothing more. Jobs count as requests on their child, and each piece
// of an answer tells its supervisor that the child still answers.
//
// A node without llama-server provisions one (engine_provisioning.h): the
// engine owns that task and shows its progress in Provisioning. The task
// has its own lock and takes no engine lock (its lookup of the program is
// the launcher's); the engine reads its status without holding mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/tasks.h"
#include "packages/process/command.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/diskbudget/diskbudget.h"
#include "services/agent/internal/runtime/engine/engine.h"
#include "services/agent/internal/runtime/children/llama_server.h"
#include "services/agent/internal/runtime/children/pid_registry.h"
#include "services/agent/internal/runtime/gguf/serving_plan.h"
#include "services/agent/internal/runtime/modelstore/store.h"
#include "services/agent/internal/runtime/children/supervisor.h"
#include "services/agent/internal/runtime/diffusion/config.h"
#include "services/agent/internal/runtime/diffusion/launch.h"
#include "services/agent/internal/runtime/provision/task.h"

namespace calvex::runtime {

inline constexpr std::string_view kBuiltinEngineName = "builtin";
inline constexpr std::string_view kEngineDirName = "engine";
inline constexpr std::string_view kErrNoVisionProjector =
    "this model was loaded without a vision projector; image input is not supported";

// A model whose child exits during start this many times in a row has its
// files deleted and downloaded once more; after that, the same count backs
// it off for kStartBackoffFirst, doubling up to kStartBackoffMax.
inline constexpr int kStartFailureLimit = 3;
inline constexpr Duration kStartBackoffFirst = std::chrono::minutes(5);
inline constexpr Duration kStartBackoffMax = std::chrono::hours(1);

// A running model as the VRAM reserve sees it.
struct LoadedModel {
  std::string ID;
  int64_t SizeMB = 0;
  SteadyTime LastUsed;
};

// What the engine is given at construction besides the configuration.
struct BuiltinOptions {
  // The usable VRAM budget.
  int64_t vramMB = 0;
  // Consulted before every load (the VRAM reserve loop); null admits all.
  std::shared_ptr<LoadGate> gate;
  // buildBuiltin starts engine provisioning when no llama-server is found;
  // a short-lived command that builds the engine only to reap strays does
  // not.
  bool provisionEngine = true;
};

// Seams of the engine; production values when left empty.
struct BuiltinDeps {
  const Clock* clock = nullptr;
  ProcessTable* processes = nullptr;
  // The NVIDIA queries; empty members are filled with the real ones.
  VRAMQueries vram;
  // Directory of the agent's executable, where a bundled server is looked for.
  std::optional<std::string> exeDir;
  // File-system figures for the disk budget (tests give their own).
  std::function<platform::DiskCapacity(const std::string&)> diskCapacity;
  // The pause between readiness probes of an sd-server child (tests shorten it).
  Duration diffusionProbeGap = kDiffusionProbeGap;
};

class BuiltinEngine final : public Engine,
                            public Provisioner,
                            public ProvisioningReporter,
                            public Closer,
                            public PinnedModels {
 public:
  // Reads the serving, disk, store and server settings of cfg once.
  BuiltinEngine(const config::Config& cfg, BuiltinOptions opts, telemetry::Logger log, BuiltinDeps deps = {});
  ~BuiltinEngine() override;

  // Kills children an earlier run left behind: first those its registry
  // names, then any llama-server using this node's model or engine
  // directories. Call once, before anything is loaded.
  void reapStrays();

  Result<ChatResult> Chat(const Context& ctx, const openai::ChatRequest& req, const DeltaFunc& onContent,
                          const DeltaFunc& onReasoning) override;
  Result<openai::EmbeddingsResponse> Embeddings(const Context& ctx, const openai::EmbeddingsRequest& req) override;
  Status EnsureLoaded(const Context& ctx, std::string_view id) override;
  Status EnsureUnloaded(const Context& ctx, std::string_view id) override;
  Result<ImageResult> GenerateImage(const Context& ctx, const openai::ImageRequest& req) override;
  Status Health(const Context& ctx) override;
  Result<std::vector<capability::Model>> ListModels(const Context& ctx) override;
  std::string Name() const override { return std::string(kBuiltinEngineName); }

  void SetSpecs(std::vector<ModelSpec> specs) override;
  // The loads in progress and, while llama-server is being provisioned, an
  // entry for it (model "llama-server", phase "downloading" or "installing").
  std::vector<capability::ProvStatus> Provisioning() override;
  std::string provisioningError() override;
  void Close() override;
  PinnedState pinnedState() const override;

  // The hub's node settings with the owner's over them: the disk budget
  // (when a preset applies) and the serving profile and model cap.
  void ApplyNodeSettings(const config::NodeSettings& s);
  std::vector<LoadedModel> Loaded();
  // EnsureUnloaded with no deadline; a failure is logged.
  void Unload(const std::string& id);

  // The running child for id (its last use becomes now), or null.
  std::shared_ptr<LlamaServer> serverFor(const std::string& id);
  std::shared_ptr<DiffusionServer> diffusionServerFor(const std::string& id);

  // Starts provisioning llama-server with o (its haveServer defaults to
  // this engine's program lookup). Called at most once, by
  // maybeProvisionEngine, before the engine is shared.
  void startEngineProvisioning(EngineProvisionerOptions o);
  bool provisioningEngine() const { return engineProvisioner_ != nullptr; }

  const Downloader& store() const { return store_; }
  ServerLauncher& launcher() { return launcher_; }

 private:
  ServingPlanner::Hooks plannerHooks();
  std::string typeOf(const std::string& id, const ModelSpec* spec);
  int64_t gateSize(const std::string& id, const ModelSpec* spec);
  Status fetchWeights(const Context& ctx, const std::string& id, const ModelSpec* spec);
  // Downloads id's weights from spec's reference into the store, with room
  // made by the disk budget and progress shown ("downloading").
  Status downloadWeights(const Context& ctx, const std::string& id, const ModelSpec& spec);
  void setProg(const std::string& id, std::string_view phase, int64_t doneMB, int64_t totalMB);
  // Drops the descriptions of models that are neither on disk, running,
  // loading nor in the hub's latest desired list. Under mu.
  void forgetStaleSpecsLocked();
  // Starts the supervisor of a child just put in its map; probe is one
  // health probe of it.
  Status supervise(const std::shared_ptr<Child>& child, std::function<bool(const Context&)> probe);
  // The image path of EnsureLoaded (images.cpp), with the loading mark held.
  Status ensureDiffusionLoaded(const Context& ctx, const std::string& id, LoadGate* gate, const ModelSpec* spec);
  Result<SharedAssets> ensureSharedAssets(const Context& ctx);
  // Counts a child that exited during start; the third in a row deletes the
  // model's files for one more download, or backs the model off.
  void startFailed(const std::string& id, const ModelSpec* spec, const Error& err);

  const telemetry::Logger log_;
  const Clock& clock_;
  const std::string engineDir_;
  // The system tools (nvidia-smi, ps) run with the configuration's environment.
  process::HostCommandRunner tools_;
  HostProcessTable hostProcesses_;
  PidRegistry pids_;
  Downloader store_;
  ServingPlanner planner_;
  ServerLauncher launcher_;
  // Ends respawn waits and in-flight respawns when the engine closes.
  const DiffusionConfig diff_;
  const Duration diffusionProbeGap_;
  // Children's environment, for sd-server.
  const std::vector<std::string> childEnv_;
  // One fetch of the shared files at a time.
  std::mutex assetsMu_;
  const Cancelable life_;
  TaskGroup supervisors_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<LlamaServer>> servers_;
  std::map<std::string, ModelSpec> specs_;
  // The ids of the latest SetSpecs: what the hub wants now.
  std::set<std::string> desired_;
  std::set<std::string> loading_;
  std::map<std::string, capability::ProvStatus> prog_;
  std::map<std::string, std::shared_ptr<DiffusionServer>> diffusion_;
  // Image models being loaded: the shared files are in use from the start.
  std::set<std::string> imageLoading_;
  const std::shared_ptr<LoadGate> gate_;
  diskbudget::Config disk_;
  bool closed_ = false;
  // Children that exited during start, by model (cleared by a good start).
  struct StartFailures {
    int inARow = 0;
    bool downloadedAgain = false;
    Duration backoff{0};
    SteadyTime retryAt{};
  };
  std::map<std::string, StartFailures> startFailures_;
  // Last, so it is gone before the launcher its task looks through.
  std::unique_ptr<EngineProvisioner> engineProvisioner_;
};

}  // namespace calvex::runtime
