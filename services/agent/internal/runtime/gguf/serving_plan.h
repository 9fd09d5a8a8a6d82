// Serving plans: how many parallel slots and how much context each model gets
// within the node's VRAM budget, and what that costs in VRAM.
//
// The pure functions size one model from its GGUF metadata. ServingPlanner is
// the part the built-in engine holds: the serving settings, the plan cache and
// the once-only Metal warning, all guarded by ctxMu. The serving profile and
// max loaded can change later (node configuration); the rest is fixed.
//
// Lock order: the engine may hold its main lock (mu) when it calls
// servedPlan; ctxMu is always taken after mu and never the other way round.
// So the hooks the planner calls while holding ctxMu (modelPath, log) must
// not take mu; hubSpec is called by modelType and poolingMode before ctxMu is
// taken and may take mu for its own read.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packages/telemetry/logger.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/runtime/gguf/gguf.h"

namespace calvex::runtime {

struct ServePlan {
  int64_t parallel = 1;     // parallel slots, at least 1
  int64_t ctx = 0;          // total context over all slots; 0 unknown, -1 below the usable floor
  int64_t footprintMB = 0;  // expected VRAM use; 0 unknown
  bool embedding = false;
  int64_t dim = 0;  // embedding width
  int64_t poolingType = 0;
  bool hasPooling = false;
  // The file's figures exceed any real machine (or overflow): listed with no
  // context and no VRAM figure, never started.
  bool implausible = false;
  bool operator==(const ServePlan&) const = default;
};

// Slots and total context of a plan.
struct SlotPlan {
  int64_t parallel = 1;
  int64_t ctx = 0;
  bool operator==(const SlotPlan&) const = default;
};

// Per-slot floor when none is configured.
inline constexpr int64_t kDefaultUsableFloor = 16384;
// VRAM kept free per model beyond weights and KV cache (compute buffers).
inline constexpr int64_t kPlanHeadroomMB = 1024;
// Slot cap of the datacenter profile when MaxParallel is outside 1-63.
inline constexpr int64_t kDefaultMaxSlots = 64;
// Beyond any machine a model is served on: a plan needing more VRAM than
// this (16 TiB) at its planned or its smallest usable context, or a wider
// embedding, comes from a broken or hostile file.
inline constexpr int64_t kMaxPlausibleFootprintMB = int64_t{16} << 20;
inline constexpr int64_t kMaxPlausibleEmbeddingLength = int64_t{1} << 20;
inline constexpr std::string_view kLogServingPlan = "serving plan";
inline constexpr std::string_view kLogImplausibleModel =
    "model file figures exceed any real machine; not planning it";

inline constexpr std::string_view kProfileDatacenter = "datacenter";
inline constexpr std::string_view kProfileConsumer = "consumer";
inline constexpr const char* kEnvAllowMetalBatch = "CALVEX_ALLOW_METAL_BATCH";
inline constexpr std::string_view kMetalBatchWarning =
    "datacenter serving profile disabled on Apple Metal — llama.cpp#23438: large-context Metal "
    "serving returns empty output; serving single-slot. Set CALVEX_ALLOW_METAL_BATCH=1 to "
    "override once upstream is fixed";

#ifdef __APPLE__
inline constexpr bool kAppleGPUBuild = true;  // every macOS build serves through Metal
#else
inline constexpr bool kAppleGPUBuild = false;
#endif

// Per-slot context: positive, 0 when the KV size is unknown, -1 when the
// model cannot get the floor within its share of the budget.
int64_t contextForModel(int64_t vramMB, int64_t maxLoaded, int64_t modelMB, int64_t ceiling,
                        int64_t floor, const GGUFMeta& meta);
// Slots and total context.
SlotPlan servingPlan(int64_t vramMB, int64_t maxLoaded, int64_t modelMB, int64_t ceiling,
                     bool datacenter, int64_t maxParallel, int64_t floor, const GGUFMeta& meta);
// Expected VRAM in MB for a total context; 0 when unknown.
int64_t footprintMB(int64_t modelMB, int64_t totalCtx, const GGUFMeta& meta);

// What the hub said about a model (its spec): type and pooling, either empty.
struct ModelHint {
  std::string type;
  std::string pooling;
};

class ServingPlanner {
 public:
  struct Hooks {
    // Path of the model file for an id (the model store). Called under ctxMu.
    std::function<std::string(const std::string& id)> modelPath;
    // The hub's spec values for an id; may take the engine's mu. Optional.
    std::function<ModelHint(const std::string& id)> hubSpec;
    bool appleGPU = kAppleGPUBuild;
    // A variable's value (tests give one); null: the configuration's
    // AllowMetalBatch stands for kEnvAllowMetalBatch.
    std::function<std::string(const char* key)> getenv;
  };

  // Takes the serving settings of cfg (MaxLoadedModels, ServingProfile,
  // MaxParallel, KVFootprintScale, LlamaCtxSize, MinUsableCtx,
  // AllowMetalBatch). vramMB is the
  // whole VRAM budget computed at start; 0 = unknown.
  ServingPlanner(const config::Config& cfg, int64_t vramMB, telemetry::Logger log, Hooks hooks);

  // The plan for id's file, computed once per version of the file: the cache
  // is keyed by the file's identity (device, inode, size, modification
  // time), so a file replaced, rewritten or downloaded anew under the same id
  // is planned again, and "serving plan" (or, for an implausible file, one
  // warning) is logged once per version. A file that is missing or cannot be
  // read gives the empty plan, not cached.
  ServePlan servedPlan(const std::string& id);
  // "chat", "embedding" or "image".
  std::string modelType(const std::string& id);
  // The hub's pooling text, or "mean", "cls", "last" or "rank" from the file.
  std::string poolingMode(const std::string& id);
  // New profile (when non-empty) and max loaded (when above 0) from node
  // configuration. Empties the cache when either changed; returns whether.
  bool SetServingConfig(const std::string& profile, int64_t maxLoaded);
  // Whether the datacenter profile is in effect on this build.
  bool datacenterEffective();

  int64_t usableFloor() const { return usableFloor_; }
  int64_t vramMB() const { return vramMB_; }
  int64_t maxLoaded();
  std::string profile();

 private:
  bool datacenterEffectiveLocked();

  // Fixed at construction.
  const int64_t vramMB_;
  const int64_t ctxCeiling_;
  const int64_t minUsableCtx_;
  const int64_t usableFloor_;
  const int64_t maxParallel_;
  const double kvScale_;
  const bool allowMetalBatch_;
  const telemetry::Logger log_;
  const Hooks hooks_;

  // Which version of a model file a cached plan was made from.
  struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct CachedPlan {
    FileIdentity file;
    ServePlan plan;
  };
  // The plan from the file's metadata; none when it cannot be read.
  std::optional<ServePlan> planFromFile(const std::string& id, const std::string& path, int64_t sizeBytes);

  std::mutex ctxMu;  // guards everything below
  int64_t maxLoaded_;
  std::string profile_;
  std::unordered_map<std::string, CachedPlan> planCache;
  std::once_flag warnMetalOnce;
};

}  // namespace calvex::runtime
