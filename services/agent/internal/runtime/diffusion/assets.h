// The shared assets every image model needs: a T5-XXL and a CLIP-L text
// encoder and an autoencoder, fetched into one directory the first time an
// image model is loaded and kept there for all image models.
//
// ensureSharedAssets decides what to fetch: a present, non-empty file is used
// as it is; a missing or empty one is fetched again. The fetching itself
// (download to "<file>.part", then rename) is the AssetFetcher's, so the
// model store can do it with its resumable downloads and its disk budget.
// It blocks for the downloads and holds no lock; the caller keeps two loads
// from fetching at once.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "services/agent/internal/runtime/diffusion/config.h"

namespace calvex::runtime {

inline constexpr std::string_view kAssetsDirName = "diffusion-assets";
inline constexpr std::string_view kT5xxlFile = "t5xxl.gguf";
inline constexpr std::string_view kClipLFile = "clip_l.safetensors";
inline constexpr std::string_view kVAEFile = "ae.safetensors";

// The asset files in the order they are fetched (for disk accounting too).
inline constexpr std::array<std::string_view, 3> kSharedAssetFiles = {kT5xxlFile, kClipLFile, kVAEFile};

// Paths of the three assets.
struct SharedAssets {
  std::string t5xxl;
  std::string clipL;
  std::string vae;
};

// Fetches one file whole: url into path + ".part", then renamed to path.
// Called from the loading task; blocks for the transfer and ends with the
// context's error once ctx ends.
class AssetFetcher {
 public:
  virtual ~AssetFetcher() = default;
  virtual Status fetch(const Context& ctx, const std::string& url, const std::string& path) = 0;
};

// The assets directory: assetsDir, or "diffusion-assets" in storeDir.
std::string sharedAssetsDir(const DiffusionConfig& cfg, const std::string& storeDir);

// Makes sure all three assets are on disk and returns their paths. Errors:
// creating the directory; "diffusion: no ref configured for shared asset %s";
// "diffusion asset %s: %w" (a failed fetch, or a fetch that left no
// non-empty file).
Result<SharedAssets> ensureSharedAssets(const Context& ctx, const DiffusionConfig& cfg, const std::string& storeDir,
                                        AssetFetcher& fetcher);

}  // namespace calvex::runtime
