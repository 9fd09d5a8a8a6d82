/*
 * Makes sure the three shared diffusion assets are in one directory, fetching only those that are
 * absent or empty. A table binds each file name to its configured ref and to the matching field of
 * the result, so one loop fills every path. After each fetch the file is checked again, since a
 * fetch can report success without leaving data.
 */
#include "services/agent/internal/runtime/diffusion/assets.h"

#include <sys/stat.h>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"

namespace calvex::runtime {

namespace {

// A regular file with something in it; an empty one is what an interrupted
// copy or a bad answer leaves, and is fetched again.
bool presentFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::string sharedAssetsDir(const DiffusionConfig& cfg, const std::string& storeDir) {
  // A configured assetsDir takes the place of the store directory.
  if (!cfg.assetsDir.empty()) return cfg.assetsDir;
  return joinPath(storeDir, kAssetsDirName);
}

Result<SharedAssets> ensureSharedAssets(const Context& ctx, const DiffusionConfig& cfg, const std::string& storeDir,
                                        AssetFetcher& fetcher) {
  const std::string dir = sharedAssetsDir(cfg, storeDir);
  CALVEX_TRY(makeDirs(dir, 0755));
  SharedAssets out;
  const struct {
    std::string_view file;
    const std::string& ref;
    std::string& path;
  } assets[] = {{kT5xxlFile, cfg.t5xxlRef, out.t5xxl}, {kClipLFile, cfg.clipLRef, out.clipL}, {kVAEFile, cfg.vaeRef, out.vae}};
  for (const auto& a : assets) {
    // An empty ref fails the whole call, even after earlier assets in the order were fetched.
    if (a.ref.empty()) return fail(errorf("diffusion: no ref configured for shared asset {}", a.file));
    a.path = joinPath(dir, a.file);
    if (presentFile(a.path)) continue;
    if (auto st = fetcher.fetch(ctx, a.ref, a.path); !st) {
      return fail(wrapf(st.error(), "diffusion asset {}", a.file));
    }
    if (!presentFile(a.path)) {
      return fail(wrapf(Error("the fetched file is missing or empty"), "diffusion asset {}", a.file));
    }
  }
  return out;
}

}  // namespace calvex::runtime
