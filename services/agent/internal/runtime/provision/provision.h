// Engine provisioning: installing llama-server on a node that has none, from
// a signed engine bundle.
//
// ProvisionEngine fetches the small JSON manifest for the host's platform,
// checks its Ed25519 signature with the release key, its platform and the
// version against the newest one installed here, downloads the gzip-compressed
// tar bundle it names while hashing it, unpacks it into a directory named by
// the bundle's digest and switches the "current" link to it (engine_dir.h).
// A version already installed costs only the manifest fetch.
//
// Every file is flushed before the rename that makes it visible, and a
// version directory counts as installed only with its stamp; the download
// and the extraction directory are removed on every path.
//
// Blocking: the whole provisioning runs on the caller's thread; ctx bounds
// it (a download has its own 30-minute limit inside that).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/error.h"
#include "packages/core/result.h"
#include "packages/http/client.h"

namespace calvex::runtime {

inline const ErrorKind kErrNoReleaseKey{"no release public key configured"};
inline const ErrorKind kErrInvalidReleaseKey{"invalid release public key"};

// Phases of a provisioning as heartbeats and the local status show them.
inline constexpr const char* kProvisionDownloading = "downloading";
inline constexpr const char* kProvisionInstalling = "installing";

// The largest bundle accepted.
inline constexpr int64_t kMaxBundleBytes = int64_t{2} << 30;
// A bundle download may take this long.
inline constexpr Duration kBundleDownloadTimeout = std::chrono::minutes(30);

// An operating system and processor architecture as the release host names
// them: "linux"/"darwin", "amd64"/"arm64".
struct EnginePlatform {
  std::string os;
  std::string arch;
};
// The build's own.
EnginePlatform hostEnginePlatform();

// Where a provisioning is: phase kProvisionDownloading (done and total in
// MB of 1048576 bytes; total 0 when the server did not say) or
// kProvisionInstalling.
using ProvisionProgress = std::function<void(std::string_view phase, int64_t doneMB, int64_t totalMB)>;

struct ProvisionOptions {
  std::string publicKey;    // standard base64 of the 32-byte release key
  std::string manifestURL;
  std::string engineDir;
  // Where the bundle is downloaded to.
  std::string tempDir = "/tmp";
  EnginePlatform host = hostEnginePlatform();
  // A manifest older than the newest version installed here is refused,
  // unless its version is exactly this one.
  std::string pinnedVersion;
  // For the manifest and the bundle; it should not decompress answers (the
  // digest is of the bundle's own bytes) and needs no time limit of its own.
  http::Client* http = nullptr;  // one of its own when null
  const Clock* clock = &realClock();
  ProvisionProgress progress;  // may be empty
};

// Client settings for manifests and bundles: answers are not decompressed.
http::Options engineHTTPOptions();

// The path of the installed llama-server. Every failure is "engine provision:
// ..." (see the messages in provision.cpp).
Result<std::string> ProvisionEngine(const Context& ctx, const ProvisionOptions& o);

// Downloads url into a new "calvex-engine-<pid>-*.tar.gz" in tempDir while
// hashing it: at most maxBytes ("download: bundle exceeds %d bytes"), status
// 200 ("download: status %d"), digest exactly sha256 ("download: sha256
// mismatch"). Returns the file's path; on failure nothing is left behind.
Result<std::string> downloadEngine(const Context& ctx, const http::Client& client, const std::string& url,
                                   std::string_view sha256, const std::string& tempDir,
                                   const ProvisionProgress& progress, int64_t maxBytes = kMaxBundleBytes);

}  // namespace calvex::runtime
