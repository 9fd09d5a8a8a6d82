// The self-updater of a stand-alone agent: checks a signed release manifest,
// decides by version, downloads and hashes the binary in memory, proves the
// new binary starts and reports its version, and swaps it in so that the
// executable is a complete, runnable program at every instant.
//
// The swap, with T the executable:
//   1. write T.new (0755) and flush it;
//   2. self-check T.new from its own path ("version", at most 30 s);
//   3. hard-link T to T.bak (the way back while installing);
//   4. when T is proven (no pending marker), make T the last-known-good
//      T.lkg; a binary still on probation never becomes T.lkg;
//   5. write the pending marker (new version, current version, now);
//   6. rename(T.new, T), one atomic replace;
//   7. flush the directory; should that fail, rename(T.bak, T) puts the old
//      binary back and the marker is restored;
//   8. remove T.bak.
// A failure before step 6 leaves T untouched and removes what the update
// wrote (the marker as it was before). A process killed at any point leaves
// T either the old or the new complete binary; stale T.new and T.bak are
// replaced by the next update.
//
// An Updater is used by one task at a time; apply holds the data directory's
// apply lock (apply_lock.h) so that another process's updater cannot run
// beside it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/process/command.h"
#include "services/agent/internal/update/manifest.h"

namespace calvex::http {
class Client;
}

namespace calvex::update {

using namespace std::chrono_literals;

// The binary is hashed in memory before anything on disk changes; a longer
// body is cut and then fails the digest check.
inline constexpr size_t kMaxBinaryBytes = size_t{512} << 20;
// A new binary that does not answer "version" within this is killed.
inline constexpr Duration kSelfCheckLimit = 30s;

inline const ErrorKind kErrInvalidPublicKey{"invalid update public key"};
inline const ErrorKind kErrNoPublicKey{"update: no trusted public key configured"};
inline const ErrorKind kErrSha256Mismatch{"update: sha256 mismatch"};
// A directed update whose manifest names another version than the one asked
// for (an older signed release served under the requested name).
inline const ErrorKind kErrTargetMismatch{"update: manifest version does not match the requested version"};

// Suffixes appended to the executable's full path.
inline constexpr std::string_view kNewSuffix = ".new";
inline constexpr std::string_view kBakSuffix = ".bak";
inline constexpr std::string_view kLastKnownGoodSuffix = ".lkg";
inline constexpr std::string_view kLastKnownGoodTmpSuffix = ".lkg.tmp";

// The steps of the swap, named for the test hook.
enum class SwapStep {
  kWriteNew,
  kSelfCheck,
  kBackup,
  kRefreshLastKnownGood,
  kWriteMarker,
  kInstall,
  kSyncDir,
  kRollback,
  kCleanup,
};
std::string_view swapStepName(SwapStep s);

// The post-install check: runs the binary at path and fails unless it
// reports the expected version.
using SelfCheckFunc =
    std::function<Status(const Context& ctx, const std::string& path, const std::string& expectedVersion)>;

struct UpdaterOptions {
  // Where the pending marker and the apply lock live. Required by apply.
  std::string dataDir{};
  const Clock* clock = nullptr;          // nullptr: the real clock
  std::shared_ptr<http::Client> http{};  // nullptr: a new client without an overall time limit
  SelfCheckFunc selfCheck{};             // empty: execSelfCheck with runner and selfCheckLimit
  process::CommandRunner* runner = nullptr;  // nullptr: one with environment
  process::Environment environment{};        // what the self-check runs the new program with
  Duration selfCheckLimit = kSelfCheckLimit;
  size_t maxBinaryBytes = kMaxBinaryBytes;
  // Called before each swap step; an error fails the step as if its file
  // operation had (tests inject faults or stop the process here). Errors
  // for the steps whose failures are ignored (kRefreshLastKnownGood,
  // kCleanup) are ignored as well.
  std::function<Status(SwapStep)> beforeStep{};
};

class Updater {
 public:
  // True when a 32-byte release key is configured.
  bool Enabled() const { return pub_.size() == 32; }

  // Verifies m and, when the version calls for it, installs it. Not directed:
  // only a version newer than the running one is installed. Directed: m
  // must be the requested target (one leading "v" aside) and is installed
  // unless it is exactly the running version, older ones included. True when
  // a new binary was swapped in, false when there was nothing to do.
  Result<bool> apply(const Context& ctx, bool directed, const Manifest& m, std::string_view target = {});

  // The binary named by m: status 200 required ("download: status %d"), at
  // most maxBinaryBytes kept.
  Result<std::string> download(const Context& ctx, const Manifest& m) const;

  // Swaps bytes in as newVersion (the steps in the header comment). The
  // caller holds the apply lock.
  Status swap(const Context& ctx, std::string_view bytes, const std::string& newVersion);

  const std::string& currentVersion() const { return currentVersion_; }
  const std::string& targetPath() const { return targetPath_; }
  http::Client& httpClient() const { return *http_; }
  const Clock& clock() const { return *clock_; }

 private:
  friend Result<Updater> NewUpdater(std::string_view, std::string, std::string, UpdaterOptions);
  Updater() = default;
  Status step(SwapStep s) const;

  std::string pub_;
  std::string currentVersion_;
  std::string targetPath_;
  UpdaterOptions opts_;
  const Clock* clock_ = nullptr;
  std::shared_ptr<http::Client> http_;
};

// An updater for the executable at targetPath. An empty key gives one that
// is not Enabled; a key that is not standard base64 of 32 bytes is
// kErrInvalidPublicKey.
Result<Updater> NewUpdater(std::string_view publicKeyBase64, std::string currentVersion, std::string targetPath,
                           UpdaterOptions opts = {});

// Runs `<path> version` for at most limit (measured on clock; then the
// program and what it started are killed): a start failure, a non-zero exit
// or the time limit is "self-check exec: ..."; output without the expected
// version as one of its words is "self-check: binary reported %q, expected %q".
Status execSelfCheck(const Context& ctx, process::CommandRunner& runner, const Clock& clock, Duration limit,
                     const std::string& path, const std::string& expectedVersion);

// True when one of the white-space separated words of output is the
// expected version (one leading "v" aside on either side): "0.14.1" is not
// found in "0.14.10".
bool reportsVersion(std::string_view output, std::string_view expectedVersion);

}  // namespace calvex::update
