/*
 * Runs local model servers as child processes. Each chat or embedding model gets its own server
 * child, and image models go to ensureDiffusionLoaded. EnsureLoaded takes a model from its spec
 * through download (store_), a footprint plan (planner_), the optional VRAM gate, launch
 * (launcher_) and a supervisor task. Chat and Embeddings then reach the child through serverFor.
 * The maps of running, loading, desired and known models, the progress entries and the
 * start-failure counters are shared under mu_. SetSpecs supplies what the control side wants, and
 * Close stops every child before cancelling life_ and joining the supervisors.
 */
#include "services/agent/internal/runtime/builtin/builtin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "packages/core/duration.h"
#include "packages/core/finally.h"
#include "packages/core/jsonstr.h"
#include "packages/core/pathutil.h"
#include "packages/core/units.h"
#include "services/agent/internal/platform/nvidia.h"
#include "services/agent/internal/runtime/engine/content.h"
#include "services/agent/internal/runtime/engine/errors.h"
#include "services/agent/internal/runtime/gguf/gguf_layout.h"
#include "services/agent/internal/runtime/provision/engine_dir.h"

namespace calvex::runtime {

namespace {

// The lambdas hold tools by reference, so the runner must outlive the returned queries. Here it is
// the engine's own tools_ member. Each query starts from a fresh Context.
VRAMQueries realVRAMQueries(process::CommandRunner& tools) {
  return {.processMB = [&tools](pid_t pid) { return platform::NvidiaProcessVRAMMB(Context(), tools, pid); },
          .freeMB = [&tools] { return platform::NvidiaFreeVRAMMB(Context(), tools); }};
}

// An empty dir yields an empty path rather than a bare "/name". The constructor relies on this: an
// unset DataDir gives an empty engineDir_ and an empty pid registry path.
std::string pathJoin(const std::string& dir, std::string_view name) {
  if (dir.empty()) return "";
  return dir + "/" + std::string(name);
}

// The clamp keeps SDMaxImageSide in [0, 65536] before it is narrowed to int. For example, 100000
// becomes 65536 and -5 becomes 0.
DiffusionConfig diffusionConfigOf(const config::Config& cfg) {
  return DiffusionConfig{.bin = cfg.SDServerBin,
                         .assetsDir = joinPath(cfg.ModelsDir, kAssetsDirName),
                         .t5xxlRef = cfg.SDT5xxlRef,
                         .clipLRef = cfg.SDClipLRef,
                         .vaeRef = cfg.SDVAERef,
                         .steps = cfg.SDSteps,
                         .cfgScale = cfg.SDCfgScale,
                         .sampler = cfg.SDSampler,
                         // Far above any real image; keeps the arithmetic small.
                         .maxImageSide = static_cast<int>(std::clamp<int64_t>(cfg.SDMaxImageSide, 0, 1 << 16))};
}

// An error the child itself gave (a status, an error in its stream) shows
// that it answers; a transport error or cancellation does not.
bool childAnswered(const Error& err) { return as<EngineHTTPError>(err) != nullptr; }

}  // namespace

// Members are initialised in declaration order, not list order. store_ takes a pointer to clock_,
// and launcher_ takes planner_ and pids_, so those must already be constructed. Each dependency in
// deps replaces the real one only when set. For vram, either function being set is enough.
BuiltinEngine::BuiltinEngine(const config::Config& cfg, BuiltinOptions opts, telemetry::Logger log, BuiltinDeps deps)
    : log_(std::move(log)),
      clock_(deps.clock ? *deps.clock : realClock()),
      engineDir_(pathJoin(cfg.DataDir, kEngineDirName)),
      tools_(cfg.Env),
      hostProcesses_(tools_),
      pids_(engineDir_.empty() ? "" : pathJoin(cfg.DataDir, kPidRegistryDir), log_,
            deps.processes ? *deps.processes : hostProcesses_),
      store_(cfg.ModelsDir,
             StoreOptions{.stallLimit = cfg.DownloadStall,
                          .clock = &clock_,
                          .logger = log_,
                          .diskCapacity = deps.diskCapacity ? deps.diskCapacity : platform::readDiskCapacity,
                          .checkFile = [](const std::string& path) { return checkGGUFFile(path); },
                          .caFile = cfg.CAFile,
                          .sharedFilesDir = joinPath(cfg.ModelsDir, kAssetsDirName),
                          .connections = static_cast<int>(cfg.DownloadConnections)}),
      planner_(cfg, opts.vramMB, log_, plannerHooks()),
      launcher_(
          ServerSettings{.binOverride = cfg.LlamaServerBin,
                         .engineDir = engineDir_,
                         .modelsDir = cfg.ModelsDir,
                         .sandbox = cfg.EngineSandbox,
                         .exeDir = deps.exeDir,
                         .environment = cfg.Env},
          ServerHooks{.modelPath = [this](const std::string& id) { return store_.pathFor(id); },
                      .projectorPath = [this](const std::string& id) -> std::optional<std::string> {
                        // The projector is stored under the model id plus kProjectorSuffix.
                        // Returning nullopt tells the launcher the model has none on disk.
                        std::string p = id + std::string(kProjectorSuffix);
                        if (!store_.have(p)) return std::nullopt;
                        return store_.pathFor(p);
                      },
                      .vram = deps.vram.freeMB || deps.vram.processMB ? deps.vram : realVRAMQueries(tools_),
                      .ports = {}},
          planner_, pids_, log_, clock_),
      diff_(diffusionConfigOf(cfg)),
      diffusionProbeGap_(deps.diffusionProbeGap),
      childEnv_(cfg.Env.entries()),
      life_(withCancel(Context())),
      gate_(std::move(opts.gate)),
      disk_{.ReservedMB = cfg.DiskReservedMB, .ReservePercent = cfg.DiskReservePct, .CapMB = cfg.AutoDownloadMB} {}

// Close may run twice, once explicitly and once here. The second call finds both maps empty and
// has no children to stop.
BuiltinEngine::~BuiltinEngine() { Close(); }

// hubSpec takes mu_ itself and returns the spec's Type and Pooling. An id with no spec gets a
// default ModelHint.
ServingPlanner::Hooks BuiltinEngine::plannerHooks() {
  ServingPlanner::Hooks h;
  h.modelPath = [this](const std::string& id) { return store_.pathFor(id); };
  h.hubSpec = [this](const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = specs_.find(id);
    if (it == specs_.end()) return ModelHint{};
    return ModelHint{it->second.Type, it->second.Pooling};
  };
  return h;
}

// The registry's own strays are reaped first, then servers running from our models or engine
// directories. If getcwd fails, an empty string is passed as the base for relative paths.
void BuiltinEngine::reapStrays() {
  pids_.reapStrays();
  // A relative models directory is relative to where the agent runs.
  char cwd[PATH_MAX];
  pids_.reapForeign({store_.dir(), engineDir_}, ::getcwd(cwd, sizeof cwd) ? cwd : "");
}

// Health only checks that a binary path resolved and that stat succeeds on it. Whether the file is
// executable is not tested.
Status BuiltinEngine::Health(const Context&) {
  std::string bin = launcher_.binPath();
  if (bin.empty()) return fail(errorf("builtin engine: llama-server not found (bundled, provisioned, or on PATH)"));
  struct stat st;
  if (::stat(bin.c_str(), &st) != 0) return fail(errorf("builtin engine: llama-server not found at {}", bin));
  return ok();
}

// Returns a shared_ptr so the child stays alive for the whole request, even if it is unloaded
// meanwhile. Stamping lastUsed here is what Loaded later reports for the model.
std::shared_ptr<LlamaServer> BuiltinEngine::serverFor(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = servers_.find(id);
  if (it == servers_.end()) return nullptr;
  it->second->lastUsed = clock_.steadyNow();
  return it->second;
}

// An image part is refused with 415 before beginRequest when the child has no projector, so a
// rejected request is never counted against the child.
Result<ChatResult> BuiltinEngine::Chat(const Context& ctx, const openai::ChatRequest& req,
                                       const DeltaFunc& onContent, const DeltaFunc& onReasoning) {
  auto srv = serverFor(req.Model);
  if (!srv) return fail(Error(kErrModelNotLoaded).wrap(fmt::format("builtin engine: model {}", quoted(req.Model))));
  if (!srv->hasProjector) {
    for (const auto& m : req.Messages) {
      if (messageHasPart(m.Content, "image_url")) {
        return fail(EngineHTTPError{415, std::string(kErrNoVisionProjector)}.err());
      }
    }
  }
  // Every piece is a sign of life for the child's supervisor.
  auto request = srv->beginRequest();
  auto heard = [&](const DeltaFunc& f) -> DeltaFunc {
    if (!f) return f;
    // The wrapper captures srv and clock_ by reference, so it may only be called during the
    // eng->Chat call below.
    return [&, f](std::string_view piece) {
      srv->noteAnswer(clock_.steadyNow());
      return f(piece);
    };
  };
  auto r = srv->eng->Chat(ctx, req, heard(onContent), heard(onReasoning));
  // A success or an HTTP-level error from the child counts as an answer. Transport errors and
  // cancellation leave the last-answer time unchanged.
  if (r || childAnswered(r.error())) srv->noteAnswer(clock_.steadyNow());
  return r;
}

// Same flow as Chat, without the vision check and without per-piece answer notes.
Result<openai::EmbeddingsResponse> BuiltinEngine::Embeddings(const Context& ctx,
                                                             const openai::EmbeddingsRequest& req) {
  auto srv = serverFor(req.Model);
  if (!srv) return fail(Error(kErrModelNotLoaded).wrap(fmt::format("builtin engine: model {}", quoted(req.Model))));
  auto request = srv->beginRequest();
  auto r = srv->eng->Embeddings(ctx, req);
  if (r || childAnswered(r.error())) srv->noteAnswer(clock_.steadyNow());
  return r;
}

// Only the three known types are taken from the spec. Any other value, including empty, falls back
// to the plan's embedding flag, defaulting to chat.
std::string BuiltinEngine::typeOf(const std::string& id, const ModelSpec* spec) {
  if (spec && (spec->Type == capability::kModelChat || spec->Type == capability::kModelImage || spec->Type == capability::kModelEmbedding)) return spec->Type;
  return planner_.servedPlan(id).embedding ? capability::kModelEmbedding : capability::kModelChat;
}

// Prefers the planned footprint. For example, footprint 0 with a spec of 4200 MB gives 4200, and
// neither being known gives 0.
int64_t BuiltinEngine::gateSize(const std::string& id, const ModelSpec* spec) {
  int64_t fp = planner_.servedPlan(id).footprintMB;
  if (fp >= 1) return fp;
  return spec ? spec->SizeMB : 0;
}

// Caller must hold mu_. Erasing while iterating is done by taking the iterator erase returns.
void BuiltinEngine::forgetStaleSpecsLocked() {
  for (auto it = specs_.begin(); it != specs_.end();) {
    const std::string& id = it->first;
    const bool keep =
        desired_.contains(id) || servers_.contains(id) || loading_.contains(id) || store_.have(id);
    it = keep ? std::next(it) : specs_.erase(it);
  }
}

// Candidates are gathered without duplicates from running servers, running diffusion children,
// specs, then files on disk. The first source to name an id also supplies its fallback size. Each
// candidate is then typed, given features and filtered by its plan.
Result<std::vector<capability::Model>> BuiltinEngine::ListModels(const Context&) {
  std::vector<capability::Model> out;
  std::lock_guard lk(mu_);
  // Also here: a model no longer desired whose load has failed since the
  // last SetSpecs is none of the four now.
  forgetStaleSpecsLocked();
  std::vector<std::pair<std::string, int64_t>> candidates;
  std::set<std::string> seen;
  auto add = [&](const std::string& id, int64_t sizeMB) {
    // Empty ids and ids already seen are dropped. A later source cannot change the size the first
    // one gave.
    if (id.empty() || !seen.insert(id).second) return;
    candidates.emplace_back(id, sizeMB);
  };
  auto specSize = [&](const std::string& id) {
    auto it = specs_.find(id);
    return it == specs_.end() ? int64_t{0} : it->second.SizeMB;
  };
  for (const auto& [id, s] : servers_) add(id, specSize(id));
  for (const auto& [id, s] : diffusion_) add(id, specSize(id));
  // A hub model's file on disk carries the sanitized id as its name: it is
  // the same model, not a second one to advertise (it would start a second
  // child on the same file).
  std::set<std::string> hubFiles;
  for (const auto& [id, spec] : specs_) {
    add(id, spec.SizeMB);
    hubFiles.insert(store_.nameFor(id));
  }
  for (const auto& name : store_.diskModels()) {
    // A disk name already seen would be skipped by add anyway. A disk name that is only some
    // spec's stored file name is skipped, so the hub model is listed once, under its id.
    if (!seen.contains(name) && hubFiles.contains(name)) continue;
    add(name, 0);
  }

  for (const auto& [id, size] : candidates) {
    const ModelSpec* spec = nullptr;
    if (auto it = specs_.find(id); it != specs_.end()) spec = &it->second;
    const bool loaded = servers_.contains(id) || diffusion_.contains(id);
    // Integer division: a missing file or one under one MB gives 0, and then the candidate's size
    // is used at the end.
    const int64_t fileMB = store_.sizeOf(id) / kMB;
    const auto plan = planner_.servedPlan(id);
    std::string type;
    if (spec && (spec->Type == capability::kModelChat || spec->Type == capability::kModelImage || spec->Type == capability::kModelEmbedding)) {
      type = spec->Type;
    } else {
      type = plan.embedding ? capability::kModelEmbedding : capability::kModelChat;
    }
    std::vector<std::string> features;
    if (type == capability::kModelImage) {
      features = {"image-generation"};
    } else if (type == capability::kModelEmbedding) {
      features = {capability::kModelEmbedding};
    } else {
      features = {capability::kModelChat, capability::kFeatureTools};
      // Vision is advertised when the spec names a projector, even one not yet downloaded, or when
      // a projector file is already stored.
      if ((spec && !spec->ProjectorRef.empty()) || store_.have(id + std::string(kProjectorSuffix))) {
        features.push_back("vision");
      }
    }
    // A negative planned context means the model cannot reach the usable-window floor. Image
    // models skip this test because they have no context.
    if (type != capability::kModelImage && plan.ctx < 0) {
      log_.info("not advertising model: usable-window floor", {{"model", id},
                                                               {"floor", planner_.usableFloor()},
                                                               {"vram_budget_mb", planner_.vramMB()},
                                                               {"max_loaded", planner_.maxLoaded()}});
      continue;
    }
    capability::Model m;
    m.ID = id;
    m.Engine = std::string(kBuiltinEngineName);
    m.Type = type;
    if (type == capability::kModelImage) {
      // One generation at a time, whatever the file says of a context.
      m.VRAMRequiredMB = spec ? spec->SizeMB : fileMB;
      m.MaxConcurrency = 1;
    } else {
      m.Ctx = plan.ctx;
      m.Dim = type == capability::kModelEmbedding ? plan.dim : 0;
      m.VRAMRequiredMB = plan.footprintMB;
      m.MaxConcurrency = plan.parallel;
    }
    m.Features = std::move(features);
    m.Loaded = loaded;
    m.Resident = loaded;
    // For example, a spec-only model not yet downloaded has fileMB 0 and reports its spec size.
    m.SizeMB = fileMB >= 1 ? fileMB : size;
    out.push_back(std::move(m));
  }
  return out;
}

// One entry per id, overwritten at each phase. EnsureLoaded's cleanup erases it when the load
// ends, however it ends.
void BuiltinEngine::setProg(const std::string& id, std::string_view phase, int64_t doneMB, int64_t totalMB) {
  std::lock_guard lk(mu_);
  prog_[id] = capability::ProvStatus{.Model = id, .Phase = std::string(phase), .DoneMB = doneMB, .TotalMB = totalMB};
}

// The id is claimed before eviction so its file name is taken. Eviction frees only the MB still
// missing. Progress arrives in bytes and is stored in MB.
Status BuiltinEngine::downloadWeights(const Context& ctx, const std::string& id, const ModelSpec& spec) {
  store_.claim(id);
  // What an interrupted download already holds is on disk and counted.
  if (auto r = store_.evictForDownload(*this, id, store_.missingMB(id, spec.SizeMB)); !r) {
    return fail(r.error().wrap(fmt::format("download {}", id)));
  }
  log_.info("downloading model", {{"id", id}, {"ref", spec.DownloadRef}});
  setProg(id, "downloading", 0, spec.SizeMB);
  auto r = store_.Ensure(
      ctx, id, spec.DownloadRef, "",
      [&](int64_t done, int64_t total) { setProg(id, "downloading", done / kMB, total / kMB); }, spec.SizeMB);
  if (!r) return fail(r.error().wrap(fmt::format("download {}", id)));
  return ok();
}

// Weights first, then the projector. The projector download passes no progress callback, so its
// entry stays at 0 of ProjectorSizeMB until it finishes. A model absent from disk with no
// download_ref fails here.
Status BuiltinEngine::fetchWeights(const Context& ctx, const std::string& id, const ModelSpec* spec) {
  if (!store_.have(id)) {
    if (!spec || spec->DownloadRef.empty()) {
      return fail(errorf("builtin engine: no download_ref known for {}", quoted(id)));
    }
    CALVEX_TRY(downloadWeights(ctx, id, *spec));
  }
  const std::string projector = id + std::string(kProjectorSuffix);
  if (spec && !spec->ProjectorRef.empty() && !store_.have(projector)) {
    if (auto r = store_.evictForDownload(*this, id, store_.missingMB(projector, spec->ProjectorSizeMB)); !r) {
      return fail(r.error().wrap(fmt::format("download projector {}", id)));
    }
    log_.info("downloading vision projector", {{"id", id}, {"ref", spec->ProjectorRef}});
    setProg(id, "downloading", 0, spec->ProjectorSizeMB);
    if (auto r = store_.Ensure(ctx, projector, spec->ProjectorRef, "", {}, spec->ProjectorSizeMB); !r) {
      return fail(r.error().wrap(fmt::format("download projector {}", id)));
    }
  }
  return ok();
}

// An id already running or loading returns ok at once, without waiting for a load in progress. The
// failure back-off is checked before the id is marked as loading.
Status BuiltinEngine::EnsureLoaded(const Context& ctx, std::string_view idView) {
  const std::string id(idView);
  if (auto h = Health(ctx); !h) return h;
  std::optional<ModelSpec> spec;
  std::shared_ptr<LoadGate> gate;
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(errorf("builtin engine: closed"));
    if (servers_.contains(id) || diffusion_.contains(id) || loading_.contains(id)) return ok();
    if (auto it = startFailures_.find(id); it != startFailures_.end() && clock_.steadyNow() < it->second.retryAt) {
      return fail(errorf("builtin engine: {} exited during start {} times in a row; next try in {}", quoted(id),
                         kStartFailureLimit,
                         formatDuration(std::chrono::ceil<std::chrono::seconds>(it->second.retryAt -
                                                                               clock_.steadyNow()))));
    }
    if (auto it = specs_.find(id); it != specs_.end()) spec = it->second;
    gate = gate_;
    loading_.insert(id);
  }
  // Runs on every return below, the diffusion path included, so loading_ and the progress entry
  // never outlive this call.
  Finally cleanup{[&] {
    std::lock_guard lk(mu_);
    loading_.erase(id);
    prog_.erase(id);
  }};
  // sp points at the local copy, so a SetSpecs during the download cannot invalidate it.
  const ModelSpec* sp = spec ? &*spec : nullptr;
  // The first id to use a file on disk owns it; another id whose name would
  // be the same gets a file of its own.
  if (store_.have(id)) store_.claim(id);

  if (typeOf(id, sp) == capability::kModelImage) return ensureDiffusionLoaded(ctx, id, gate.get(), sp);
  // Gating before fetchWeights avoids downloading a model the reserve would refuse. The check is
  // repeated after the fetch, when the planned footprint may now come from the file.
  if (gate && !gate->AcceptLoad(gateSize(id, sp))) {
    return fail(errorf("builtin engine: load of {} deferred — VRAM reserve (ADR-0027)", quoted(id)));
  }
  if (auto r = fetchWeights(ctx, id, sp); !r) return r;
  if (planner_.servedPlan(id).implausible) {
    return fail(errorf("builtin engine: model {}: its file's figures exceed any real machine; not loading it",
                       quoted(id)));
  }
  if (gate) {
    int64_t size = gateSize(id, sp);
    if (!gate->AcceptLoad(size)) {
      return fail(errorf("builtin engine: load of {} deferred — VRAM reserve, planned footprint {} MB (ADR-0027)",
                         quoted(id), size));
    }
  }
  setProg(id, "loading", 0, 0);
  auto srv = launcher_.startServer(ctx, id, gate.get());
  if (!srv) {
    startFailed(id, sp, srv.error());
    return fail(srv.error());
  }
  {
    // Close may have run while the child started; it would not have seen this child. So the child
    // is stopped here, after unlocking, because stopping can wait out the signal grace periods.
    std::unique_lock lk(mu_);
    startFailures_.erase(id);
    if (closed_) {
      lk.unlock();
      launcher_.stop(**srv);
      return fail(errorf("builtin engine: closed"));
    }
    servers_[id] = *srv;
  }
  // A child nobody supervises would never be noticed dying nor be brought
  // back: without its supervisor it does not stay.
  const std::shared_ptr<LlamaServer>& child = *srv;
  // The probe holds its own shared_ptr to the child, so it stays valid for the supervisor's whole
  // life.
  if (auto st = supervise(child, [child](const Context& c) { return child->eng->Health(c).has_value(); }); !st) {
    {
      std::lock_guard lk(mu_);
      // The entry is erased only if it is still this child, so a newer child under the same id is
      // left alone.
      if (auto it = servers_.find(id); it != servers_.end() && it->second == *srv) servers_.erase(it);
    }
    launcher_.killAndForget(**srv);
    return fail(st.error().wrap(fmt::format("builtin engine: load of {}", quoted(id))));
  }
  store_.touch(id);
  log_.info("model loaded (builtin)", {{"id", id}, {"port", (*srv)->port}});
  return ok();
}

// kStartFailureLimit exits in a row end a round, and the counter resets. On the first round, a
// model with a download_ref has its files deleted so the next load downloads them again. Later
// rounds set a back-off of kStartBackoffFirst, then twice that, and so on, capped at
// kStartBackoffMax. EnsureLoaded refuses the id until retryAt and erases the record after a
// successful start.
void BuiltinEngine::startFailed(const std::string& id, const ModelSpec* spec, const Error& err) {
  // Only a child that dies while loading says the file may be bad; refusals,
  // time-outs and cancellations say nothing of it.
  if (!is(err, kErrExitedAtStart)) return;
  const bool canFetch = spec && !spec->DownloadRef.empty();
  {
    std::lock_guard lk(mu_);
    StartFailures& f = startFailures_[id];
    if (++f.inARow < kStartFailureLimit) return;
    f.inARow = 0;
    if (canFetch && !f.downloadedAgain) {
      f.downloadedAgain = true;
    } else {
      f.backoff = f.backoff == Duration::zero() ? kStartBackoffFirst : std::min(f.backoff * 2, kStartBackoffMax);
      f.retryAt = clock_.steadyNow() + f.backoff;
      log_.warn("model exits during start; backing off",
                {{"id", id}, {"failures", kStartFailureLimit}, {"backoff", formatDuration(f.backoff)}});
      return;
    }
  }
  // The model is still marked as loading, so nothing else touches its files.
  log_.warn("model exits during start; deleting it to download it again",
            {{"id", id}, {"failures", kStartFailureLimit}});
  if (auto r = store_.removeModel(id); !r) log_.warn("could not delete model files", {{"id", id}, {"err", r.error()}});
}

// The task runs superviseServer under life_.ctx, so Close's cancel ends it. removeIfCurrent drops
// the child from either map only if it is still the registered one. The load hook re-enters
// EnsureLoaded to restart the model.
Status BuiltinEngine::supervise(const std::shared_ptr<Child>& child, std::function<bool(const Context&)> probe) {
  return supervisors_.spawn([this, child, probe = std::move(probe)] {
    auto removeIn = [](auto& map, const std::shared_ptr<Child>& c) {
      auto it = map.find(c->id);
      if (it != map.end() && it->second == c) map.erase(it);
    };
    superviseServer(
        life_.ctx, child,
        SupervisorHooks{.removeIfCurrent =
                            [this, removeIn](const std::shared_ptr<Child>& c) {
                              std::lock_guard lk(mu_);
                              removeIn(servers_, c);
                              removeIn(diffusion_, c);
                            },
                        .load = [this](const Context& ctx, const std::string& id) { return EnsureLoaded(ctx, id); },
                        .probe = probe},
        pids_, log_, clock_);
  });
}

// The entry is removed under mu_ and the child is stopped outside it. An unknown id is not an
// error.
Status BuiltinEngine::EnsureUnloaded(const Context&, std::string_view idView) {
  const std::string id(idView);
  std::shared_ptr<Child> srv;
  {
    std::lock_guard lk(mu_);
    if (auto it = servers_.find(id); it != servers_.end()) {
      srv = std::move(it->second);
      servers_.erase(it);
    } else if (auto dit = diffusion_.find(id); dit != diffusion_.end()) {
      srv = std::move(dit->second);
      diffusion_.erase(dit);
    } else {
      return ok();
    }
  }
  store_.touch(id);
  launcher_.stop(*srv);
  return ok();
}

// Reserve-loop entry point: failures are only logged, since Unload returns nothing.
void BuiltinEngine::Unload(const std::string& id) {
  if (auto r = EnsureUnloaded(Context(), id); !r) {
    log_.warn("vram reserve: unload failed", {{"id", id}, {"err", r.error()}});
  }
}

// desired_ is replaced wholesale, but specs_ entries are only added or overwritten. Entries no
// longer backed by any of the four sets are then pruned. With duplicate ids, the last spec wins,
// and specs with empty ids are ignored.
void BuiltinEngine::SetSpecs(std::vector<ModelSpec> specs) {
  std::lock_guard lk(mu_);
  desired_.clear();
  for (auto& s : specs) {
    if (s.ID.empty()) continue;
    desired_.insert(s.ID);
    specs_[s.ID] = std::move(s);
  }
  forgetStaleSpecsLocked();
}

// The disk budget changes only when the settings carry one. The serving profile and maximum loaded
// models always go to the planner.
void BuiltinEngine::ApplyNodeSettings(const config::NodeSettings& s) {
  if (s.Disk) {
    std::lock_guard lk(mu_);
    disk_ = diskbudget::Config{.ReservedMB = s.Disk->ReservedMB,
                               .ReservePercent = s.Disk->ReservePct,
                               .CapMB = s.Disk->AutoDownloadMB};
  }
  planner_.SetServingConfig(s.ServingProfile, s.MaxLoadedModels);
}

// Server sizes use the planned footprint, else the spec size, else 0. Diffusion children report
// only their spec size.
std::vector<LoadedModel> BuiltinEngine::Loaded() {
  std::vector<LoadedModel> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : servers_) {
    int64_t size = planner_.servedPlan(id).footprintMB;
    if (size < 1) {
      auto it = specs_.find(id);
      size = it == specs_.end() ? 0 : it->second.SizeMB;
    }
    out.push_back(LoadedModel{.ID = id, .SizeMB = size, .LastUsed = s->lastUsed.load()});
  }
  for (const auto& [id, s] : diffusion_) {
    auto it = specs_.find(id);
    out.push_back(LoadedModel{.ID = id,
                              .SizeMB = it == specs_.end() ? 0 : it->second.SizeMB,
                              .LastUsed = s->lastUsed.load()});
  }
  return out;
}

// The engine provisioner's status is read without mu_. It is listed first, and only while its
// phase is non-empty.
std::vector<capability::ProvStatus> BuiltinEngine::Provisioning() {
  std::vector<capability::ProvStatus> out;
  if (engineProvisioner_) {
    auto st = engineProvisioner_->status();
    if (!st.Phase.empty()) {
      out.push_back({.Model = std::string(kEngineProgram), .Phase = st.Phase, .DoneMB = st.DoneMB,
                     .TotalMB = st.TotalMB});
    }
  }
  std::lock_guard lk(mu_);
  for (const auto& [id, p] : prog_) out.push_back(p);
  return out;
}

// Empty when there is no provisioner or once it reports done.
std::string BuiltinEngine::provisioningError() {
  if (!engineProvisioner_) return {};
  auto st = engineProvisioner_->status();
  return st.Done ? std::string() : st.LastError;
}

// Only the first call starts a provisioner. By default it treats the server as present when the
// launcher resolves a binary path.
void BuiltinEngine::startEngineProvisioning(EngineProvisionerOptions o) {
  if (engineProvisioner_) return;
  if (!o.haveServer) o.haveServer = [this] { return !launcher_.binPath().empty(); };
  engineProvisioner_ = std::make_unique<EngineProvisioner>(std::move(o));
  engineProvisioner_->start();
}

// A snapshot taken under mu_. An id can appear twice, since a new server sits in servers_ until
// EnsureLoaded's cleanup clears loading_. sharedFiles is true while a diffusion child runs or an
// image load is in progress.
PinnedState BuiltinEngine::pinnedState() const {
  std::lock_guard lk(mu_);
  PinnedState st;
  for (const auto& [id, s] : servers_) st.ids.push_back(id);
  for (const auto& [id, s] : diffusion_) st.ids.push_back(id);
  for (const auto& id : loading_) st.ids.push_back(id);
  st.budget = disk_;
  st.sharedFiles = !diffusion_.empty() || !imageLoading_.empty();
  return st;
}

// Setting closed_ makes every later EnsureLoaded fail, and lets one still starting stop its own
// child.
void BuiltinEngine::Close() {
  std::vector<std::shared_ptr<Child>> running;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, s] : servers_) running.push_back(s);
    for (auto& [id, s] : diffusion_) running.push_back(s);
    servers_.clear();
    diffusion_.clear();
  }
  // Stops all at once: each may take up to the SIGINT grace plus the SIGKILL
  // wait, so the whole call is bounded by one child's worst case. A child
  // that outlives even SIGKILL (stuck in the kernel) is left to its exit
  // watch; the supervisors return as soon as the engine's life ends.
  for (const auto& c : launcher_.stopAll(running)) {
    log_.warn("engine close: child did not exit", {{"model", c->id}, {"pid", c->cmd.pid()}});
  }
  // Cancelling life_ ends each supervisor's context. After wait returns, no supervisor task is
  // still running.
  life_.cancel();
  supervisors_.wait();
}

}  // namespace calvex::runtime
