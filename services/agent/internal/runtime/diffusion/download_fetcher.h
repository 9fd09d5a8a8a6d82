// The AssetFetcher the engine uses: the model store's resumable download, so
// a multi-gigabyte asset cut off part way resumes from its ".part" instead
// of starting again.
#pragma once

#include <string>

#include "packages/http/client.h"
#include "services/agent/internal/runtime/diffusion/assets.h"

namespace calvex::runtime {

class DownloadAssetFetcher final : public AssetFetcher {
 public:
  // client: the store's download client (no overall time limit); it must
  // outlive the fetcher.
  explicit DownloadAssetFetcher(const http::Client& client) : client_(client) {}
  // Errors are the download's ("download %s: status %d" naming the file, the
  // transport's, file errors).
  Status fetch(const Context& ctx, const std::string& url, const std::string& path) override;

 private:
  const http::Client& client_;
};

}  // namespace calvex::runtime
