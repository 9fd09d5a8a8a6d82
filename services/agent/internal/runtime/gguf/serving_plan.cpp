/*
 * Sizes each model's context window and parallel slot count from a VRAM budget and the KV-cache
 * bytes per token in its GGUF metadata, and caches one plan per model id. servedPlan stats the
 * model file and returns the cached plan while the file's identity is unchanged; otherwise
 * planFromFile reads the metadata, sizes it through servingPlan and contextForModel, measures the
 * footprint and marks implausible models. modelType and poolingMode take a hub hint first and fall
 * back to the plan. ctxMu guards the profile, maxLoaded and the cache; datacenterEffectiveLocked
 * and planFromFile expect it already held, and SetServingConfig empties the cache so later calls
 * replan.
 */
#include "services/agent/internal/runtime/gguf/serving_plan.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

#include "packages/capability/capability.h"
#include "packages/core/units.h"

namespace calvex::runtime {

namespace {

__extension__ typedef __int128 i128;

// Saturates instead of wrapping, so an oversized i128 result becomes INT64_MAX or INT64_MIN.
int64_t clampToInt64(i128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// One model's share of the budget in MB after its weights and headroom, not
// below 0. Wide arithmetic: budgets and sizes come from settings and files.
i128 shareMB(int64_t vramMB, int64_t maxLoaded, int64_t modelMB) {
  // maxLoaded below 1 counts as 1. Example: vramMB 24000, maxLoaded 2, modelMB 4000 gives 12000 -
  // 4000 = 8000, less kPlanHeadroomMB.
  i128 share = static_cast<i128>(vramMB) / (maxLoaded < 1 ? 1 : maxLoaded) - modelMB -
               kPlanHeadroomMB;
  return share < 0 ? 0 : share;
}

}  // namespace

int64_t contextForModel(int64_t vramMB, int64_t maxLoaded, int64_t modelMB, int64_t ceiling,
                        int64_t floor, const GGUFMeta& meta) {
  // A non-positive KV size returns 0, meaning the context is unknown; servingPlan and footprintMB
  // treat 0 the same way.
  int64_t k = kvBytesPerToken(meta);
  if (k < 1) return 0;
  int64_t f = floor > 0 ? floor : kDefaultUsableFloor;
  int64_t c = ceiling;
  if (meta.contextLength > 0) {
    // A model trained on a short context is not held to a longer floor.
    c = std::min(c, meta.contextLength);
    f = std::min(f, meta.contextLength);
  }
  // With no budget (vramMB 0 or less), the context is just the ceiling, capped by the trained
  // length.
  if (vramMB > 0) {
    // Tokens that fit: the share converted to bytes, divided by the KV bytes each token needs.
    i128 fit = shareMB(vramMB, maxLoaded, modelMB) * kMB / k;
    c = clampToInt64(std::min<i128>(c, fit));
  }
  // -1 means even the floor does not fit. The floor check comes before rounding down to a multiple
  // of 256, e.g. 5000 becomes 4864.
  if (c < f) return -1;
  return c - c % 256;
}

SlotPlan servingPlan(int64_t vramMB, int64_t maxLoaded, int64_t modelMB, int64_t ceiling,
                     bool datacenter, int64_t maxParallel, int64_t floor, const GGUFMeta& meta) {
  int64_t d = contextForModel(vramMB, maxLoaded, modelMB, ceiling, floor, meta);
  // An unfittable model gets one slot and keeps the -1 context.
  if (d < 0) return {1, -1};
  // Outside the effective datacenter profile a single slot receives the whole context.
  if (!datacenter) return {1, d};
  int64_t k = kvBytesPerToken(meta);
  if (d > 0 && vramMB > 0 && k > 0) {
    // How many full d-token contexts fit the share, e.g. room for 32768 tokens with d 8192 gives 4
    // slots; at least 1 is kept.
    i128 fit = shareMB(vramMB, maxLoaded, modelMB) * kMB / k / d;
    if (fit < 1) fit = 1;
    // Only a configured count between 1 and 63 is used as the cap; any other value falls back to
    // kDefaultMaxSlots.
    int64_t cap = maxParallel >= 1 && maxParallel <= 63 ? maxParallel : kDefaultMaxSlots;
    int64_t slots = clampToInt64(std::min<i128>(cap, fit));
    // The returned ctx is the total across all slots, d per slot.
    return {slots, clampToInt64(static_cast<i128>(d) * slots)};
  }
  // Nothing to size slots by: take the configured count as it stands.
  if (maxParallel > 1) {
    // This path does not apply the 63 cap, and an unknown context stays 0 whatever the slot count.
    return {maxParallel, d > 0 ? clampToInt64(static_cast<i128>(d) * maxParallel) : 0};
  }
  return {1, d};
}

int64_t footprintMB(int64_t modelMB, int64_t totalCtx, const GGUFMeta& meta) {
  int64_t k = kvBytesPerToken(meta);
  // An unknown KV size or an empty context yields 0, not just the weights.
  if (k < 1 || totalCtx < 1) return 0;
  return clampToInt64(static_cast<i128>(modelMB) + static_cast<i128>(totalCtx) * k / kMB +
                      kPlanHeadroomMB);
}

// ---- planner ----

ServingPlanner::ServingPlanner(const config::Config& s, int64_t vramMB, telemetry::Logger log,
                               Hooks hooks)
    : vramMB_(vramMB),
      ctxCeiling_(s.LlamaCtxSize),
      minUsableCtx_(s.MinUsableCtx),
      usableFloor_(s.MinUsableCtx > 0 ? s.MinUsableCtx : kDefaultUsableFloor),
      maxParallel_(s.MaxParallel),
      kvScale_(s.KVFootprintScale),
      allowMetalBatch_(s.AllowMetalBatch),
      log_(std::move(log)),
      hooks_(std::move(hooks)),
      maxLoaded_(s.MaxLoadedModels),
      profile_(s.ServingProfile) {}

bool ServingPlanner::datacenterEffectiveLocked() {
  if (profile_ != kProfileDatacenter) return false;
  if (!hooks_.appleGPU) return true;
  // When a getenv hook exists its value alone decides, and the config flag is ignored.
  bool allow = hooks_.getenv ? hooks_.getenv(kEnvAllowMetalBatch) == "1" : allowMetalBatch_;
  if (allow) return true;
  // Warns once per planner however often the opt-in is missing.
  std::call_once(warnMetalOnce, [&] { log_.warn(kMetalBatchWarning); });
  return false;
}

bool ServingPlanner::datacenterEffective() {
  std::lock_guard lock(ctxMu);
  return datacenterEffectiveLocked();
}

int64_t ServingPlanner::maxLoaded() {
  std::lock_guard lock(ctxMu);
  return maxLoaded_;
}

std::string ServingPlanner::profile() {
  std::lock_guard lock(ctxMu);
  return profile_;
}

ServePlan ServingPlanner::servedPlan(const std::string& id) {
  // Held across the file read: two plans are never computed at once.
  std::lock_guard lock(ctxMu);
  std::string path = hooks_.modelPath ? hooks_.modelPath(id) : std::string();
  struct stat st {};
  // A missing file also drops any stale cached plan.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    planCache.erase(id);
    return ServePlan{};  // listed, with unknown context; planned once the file is there
  }
  // Device, inode, size and mtime in nanoseconds; a change to any of them (a replaced or rewritten
  // file) misses the cache.
  const FileIdentity file{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                          static_cast<int64_t>(st.st_size),
                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (auto it = planCache.find(id); it != planCache.end() && it->second.file == file) return it->second.plan;
  planCache.erase(id);
  auto plan = planFromFile(id, path, file.size);
  // A read failure is not kept: the next call reads the file again.
  if (!plan) return ServePlan{};
  planCache[id] = CachedPlan{file, *plan};
  return *plan;
}

std::optional<ServePlan> ServingPlanner::planFromFile(const std::string& id, const std::string& path,
                                                      int64_t sizeBytes) {
  auto read = readGGUFMeta(path);
  if (!read) return std::nullopt;
  GGUFMeta meta = std::move(*read);
  meta.kvScale = kvScale_;
  // Truncating division, so a file under one MB counts as 0 MB.
  const int64_t modelMB = sizeBytes / kMB;

  SlotPlan sp = servingPlan(vramMB_, maxLoaded_, modelMB, ctxCeiling_, datacenterEffectiveLocked(),
                            maxParallel_, minUsableCtx_, meta);
  // Guards against a slot count below 1 from the configured maxParallel.
  if (sp.parallel < 1) sp.parallel = 1;
  const int64_t kv = kvBytesPerToken(meta);
  const int64_t footprint = footprintMB(modelMB, sp.ctx, meta);
  // The smallest context the model would ever be given, for plans that did
  // not fit the budget (their footprint says nothing).
  const int64_t smallest = meta.contextLength > 0 ? std::min(usableFloor_, meta.contextLength) : usableFloor_;
  // Any one check failing marks the model implausible, including a KV size saturated at INT64_MAX.
  if (kv == INT64_MAX || footprint > kMaxPlausibleFootprintMB ||
      footprintMB(modelMB, smallest, meta) > kMaxPlausibleFootprintMB ||
      meta.embeddingLength > kMaxPlausibleEmbeddingLength) {
    log_.warn(kLogImplausibleModel, {{"model", id},
                                     {"kv_bytes_per_token", kv},
                                     {"embedding_length", meta.embeddingLength},
                                     {"ctx", sp.ctx},
                                     {"vram_mb", footprint}});
    // Embedding type and pooling are still reported so modelType and poolingMode keep working.
    return ServePlan{.parallel = 1,
                     .ctx = 0,
                     .footprintMB = 0,
                     .embedding = isEmbedding(meta),
                     .dim = 0,
                     .poolingType = meta.poolingType,
                     .hasPooling = meta.hasPooling,
                     .implausible = true};
  }
  log_.info(kLogServingPlan,
      {{"model", id},
       {"parallel", sp.parallel},
       {"ctx", sp.ctx},
       {"swaWindow", meta.swaWindow},
       {"swaPattern", meta.swaPattern},
       {"swaGlobalLayers", meta.swaGlobalLayers},
       {"nLayers", meta.blockCount},
       {"autoKVScale", autoKVScale(meta)}});
  return ServePlan{sp.parallel,       sp.ctx,               footprint,       isEmbedding(meta),
                   meta.embeddingLength, meta.poolingType, meta.hasPooling};
}

std::string ServingPlanner::modelType(const std::string& id) {
  ModelHint hint = hooks_.hubSpec ? hooks_.hubSpec(id) : ModelHint{};
  // A hint is taken only when it names one of these three types; otherwise the model file is
  // planned, which may read it.
  if (hint.type == capability::kModelChat || hint.type == capability::kModelImage || hint.type == capability::kModelEmbedding) return hint.type;
  return servedPlan(id).embedding ? capability::kModelEmbedding : capability::kModelChat;
}

std::string ServingPlanner::poolingMode(const std::string& id) {
  ModelHint hint = hooks_.hubSpec ? hooks_.hubSpec(id) : ModelHint{};
  if (!hint.pooling.empty()) return hint.pooling;
  ServePlan plan = servedPlan(id);
  if (plan.hasPooling) {
    // Maps the GGUF pooling code to a mode name; no pooling or an unknown code falls back to
    // "mean".
    switch (plan.poolingType) {
      case 1: return "mean";
      case 2: return "cls";
      case 3: return "last";
      case 4: return "rank";
      default: break;
    }
  }
  return "mean";
}

bool ServingPlanner::SetServingConfig(const std::string& profile, int64_t maxLoaded) {
  std::lock_guard lock(ctxMu);
  bool changed = false;
  // Stored as given: only the exact text "datacenter" selects that profile.
  if (!profile.empty() && profile != profile_) {
    profile_ = profile;
    changed = true;
  }
  // An empty profile or non-positive maxLoaded leaves that setting unchanged.
  if (maxLoaded > 0 && maxLoaded != maxLoaded_) {
    maxLoaded_ = maxLoaded;
    changed = true;
  }
  if (changed) {
    // Cached plans were sized for the old profile and count, so all are dropped and rebuilt on
    // next use.
    planCache.clear();
    log_.info("serving config updated (applies on next model reload)",
              {{"profile", profile_}, {"maxLoaded", maxLoaded_}});
  }
  return changed;
}

}  // namespace calvex::runtime
