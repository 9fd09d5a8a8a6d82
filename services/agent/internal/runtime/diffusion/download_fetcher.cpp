/*
 * Adapts the model store's download to the AssetFetcher interface, naming each job by the file's
 * base name so that errors read "download ae.safetensors: ...".
 */
#include "services/agent/internal/runtime/diffusion/download_fetcher.h"

#include "services/agent/internal/runtime/modelstore/download.h"

namespace calvex::runtime {

Status DownloadAssetFetcher::fetch(const Context& ctx, const std::string& url, const std::string& path) {
  const size_t slash = path.rfind('/');
  DownloadJob d;
  d.name = slash == std::string::npos ? path : path.substr(slash + 1);
  d.url = url;
  d.path = path;
  return download(ctx, client_, d);
}

}  // namespace calvex::runtime
