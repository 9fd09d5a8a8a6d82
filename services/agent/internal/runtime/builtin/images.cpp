// The built-in engine's image models: each runs in an sd-server child
// (diffusion/launch.h) that is supervised, stopped and reaped like the
// llama-server children, with the shared files every image model needs.
#include <algorithm>

#include "packages/core/finally.h"
#include "packages/core/jsonstr.h"
#include "services/agent/internal/runtime/builtin/builtin.h"
#include "services/agent/internal/runtime/diffusion/command.h"
#include "services/agent/internal/runtime/diffusion/download_fetcher.h"
#include "services/agent/internal/runtime/diffusion/request.h"
#include "services/agent/internal/runtime/diffusion/server_http.h"
#include "services/agent/internal/runtime/engine/errors.h"

namespace calvex::runtime {

// Stamps lastUsed with the steady clock under mu_ on every lookup; returns null when the model has
// no running server.
std::shared_ptr<DiffusionServer> BuiltinEngine::diffusionServerFor(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = diffusion_.find(id);
  if (it == diffusion_.end()) return nullptr;
  it->second->lastUsed = clock_.steadyNow();
  return it->second;
}

Result<SharedAssets> BuiltinEngine::ensureSharedAssets(const Context& ctx) {
  // assetsMu_ serialises loads, so two image models never fetch the same shared files at once.
  std::lock_guard lk(assetsMu_);
  DownloadAssetFetcher fetcher(store_.client());
  return runtime::ensureSharedAssets(ctx, diff_, store_.dir(), fetcher);
}

Status BuiltinEngine::ensureDiffusionLoaded(const Context& ctx, const std::string& id, LoadGate* gate,
                                            const ModelSpec* spec) {
  {
    std::lock_guard lk(mu_);
    // The ID stays in imageLoading_ for the whole load; the Finally below removes it on every
    // return path, success or failure.
    imageLoading_.insert(id);
  }
  Finally done{[&] {
    std::lock_guard lk(mu_);
    imageLoading_.erase(id);
  }};
  // A gate may defer the load when the model's size would eat into the VRAM reserve; with no gate
  // there is no check.
  if (gate && !gate->AcceptLoad(gateSize(id, spec))) {
    return fail(errorf("builtin engine: image load of {} deferred — VRAM reserve (ADR-0027)", quoted(id)));
  }
  if (!store_.have(id)) {
    // Weights not yet in the store need a download reference from the spec; without one nothing is
    // fetched or started.
    if (!spec || spec->DownloadRef.empty()) {
      return fail(errorf("builtin engine: no download_ref known for image model {}", quoted(id)));
    }
    CALVEX_TRY(downloadWeights(ctx, id, *spec));
  }
  setProg(id, "loading", 0, 0);
  auto assets = ensureSharedAssets(ctx);
  if (!assets) return fail(assets.error());
  // The sd-server program is chosen from the configured diffusion binary and the llama-server
  // path.
  auto srv = startDiffusionServer(ctx, launcher_, id, store_.pathFor(id), *assets, diff_,
                                  DiffusionLaunch{.program = sdServerBin(diff_.bin, launcher_.binPath()),
                                                  .env = childEnv_,
                                                  .probeGap = diffusionProbeGap_});
  if (!srv) {
    startFailed(id, spec, srv.error());
    return fail(srv.error());
  }
  const std::shared_ptr<DiffusionServer>& child = *srv;
  {
    std::unique_lock lk(mu_);
    // A successful start clears any earlier start failures recorded for this ID.
    startFailures_.erase(id);
    // If the engine closed while the child was starting, the child is stopped here instead of
    // being registered in a closed engine.
    if (closed_) {
      lk.unlock();
      launcher_.stop(*child);
      return fail(errorf("builtin engine: closed"));
    }
    diffusion_[id] = child;
  }
  // Supervised like every child: one that dies is dropped and loaded again.
  auto probe = [child](const Context& c) { return probeDiffusionServer(c, *child->client, child->base); };
  if (auto st = supervise(child, probe); !st) {
    {
      std::lock_guard lk(mu_);
      // Erased only if the map still holds this very child, so a replacement registered meanwhile
      // is left alone.
      if (auto it = diffusion_.find(id); it != diffusion_.end() && it->second == child) diffusion_.erase(it);
    }
    launcher_.killAndForget(*child);
    return fail(st.error().wrap(fmt::format("builtin engine: load of {}", quoted(id))));
  }
  store_.touch(id);
  log_.info("image model loaded (diffusion)", {{"id", id}, {"port", child->port}});
  return ok();
}

Result<ImageResult> BuiltinEngine::GenerateImage(const Context& ctx, const openai::ImageRequest& req) {
  auto srv = diffusionServerFor(req.Model);
  if (!srv) {
    return fail(Error(kErrModelNotLoaded).wrap(fmt::format("builtin engine: image model {}", quoted(req.Model))));
  }
  // The size and prompt are checked before anything reaches the server.
  auto body = generationBody(req, diff_.maxImageSide);
  if (!body) return fail(body.error());
  auto request = srv->beginRequest();
  auto r = requestImage(ctx, *srv->client, srv->base, *body);
  // Use is noted on success or when the server itself answered with an HTTP error, not when the
  // request failed without an answer.
  if (r || as<EngineHTTPError>(r.error()) != nullptr) srv->noteAnswer(clock_.steadyNow());
  return r;
}

}  // namespace calvex::runtime
