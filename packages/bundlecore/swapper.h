// Staging, checking and exchanging a bundle beside the installed one (R):
//
//   parent of R/
//     R                                the installed bundle
//     R.previous                       the bundle R replaced, kept until commit
//     .calvex-update-staging-<pid>/    this process's staging directory
//       update.zip | update.tar.gz     the downloaded archive, gone once unpacked
//       extracted/                     the unpacked archive, holding the bundle
//     .calvex-update.lock              shared with the tray app's updater
//
// Stage unpacks the archive (entries that would leave it refused, contents
// flushed), requires the bundle layout, a bundle version and an agent that
// reports exactly the release's version, and returns the staged bundle.
// Swap moves it beside R as R.previous and exchanges the two in one atomic
// rename, so R always holds a complete bundle, even when the process is
// killed at any point; the old bundle ends at R.previous. Staging lives on
// R's volume, so both moves are renames.
//
// One attempt at a time per BundleSwapper; calls block on disk and process
// work.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/process/command.h"
#include "packages/telemetry/logger.h"
#include "packages/bundlecore/platform.h"

namespace calvex::bundleupdate {

inline constexpr std::string_view kExtractedDir = "extracted";
// How long the staged agent may take to report its version.
inline constexpr Duration kSelfCheckTimeout = std::chrono::seconds(30);

// Exchanges the two paths atomically (renameat2 RENAME_EXCHANGE on Linux,
// renamex_np RENAME_SWAP on macOS): both must exist.
Status exchangePaths(const std::string& a, const std::string& b);

// Flushes every regular file and directory under root (links not followed),
// root included, to the device.
Status flushTree(const std::string& root);

// Flushes a directory's entries (a rename inside it) to the device.
Status flushDir(const std::string& dir);

// Runs the agent at path with the single argument "version" under
// kSelfCheckTimeout on clock: "staged agent self-check exec: ..." when it
// cannot run or fails; its trimmed output must be exactly version, else
// "staged agent reported %q, expected %q".
Status execAgentSelfCheck(const Context& ctx, process::CommandRunner& runner, const Clock& clock,
                          const std::string& path, const std::string& version);

// Removes the staging directories in dir whose process no longer exists
// (left by an agent that crashed or was killed); those of live processes,
// this one's included, stay. Returns how many were removed.
int removeDeadStaging(const std::string& dir, const telemetry::Logger& log);

// An exclusive advisory lock on a file (flock), held until destroyed.
class BundleLock {
 public:
  // nullopt while another process holds it; an error when the file cannot
  // be opened.
  static Result<std::optional<BundleLock>> tryTake(const std::string& path);
  BundleLock(BundleLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  BundleLock& operator=(BundleLock&&) = delete;
  BundleLock(const BundleLock&) = delete;
  ~BundleLock();

 private:
  explicit BundleLock(int fd) : fd_(fd) {}
  int fd_;
};

struct SwapperOptions {
  std::string root;  // the installed bundle, R
  telemetry::Logger log{};
  std::shared_ptr<const BundleFormat> format;
  process::CommandRunner* runner = nullptr;  // runs the format's tools; required
  const Clock* clock = &realClock();
  pid_t pid = 0;  // names the staging directory
};

class BundleSwapper final : public Swapper {
 public:
  explicit BundleSwapper(SwapperOptions opts);

  void Abort(const std::string& staged) override;
  Result<std::string> Stage(const Context& ctx, std::string_view archive,
                            const std::string& version) override;
  Result<std::string> Swap(const std::string& staged) override;

  // The staging directory of this process: parent of R joined with
  // ".calvex-update-staging-<pid>".
  std::string stagingPath() const;
  // The current staging directory; empty when none.
  const std::string& stagingDir() const { return stagingDir_; }

 private:
  Result<std::string> stageIn(const Context& ctx, std::string_view archive,
                              const std::string& version);
  // Removes the staging directory when its name has the staging prefix, and
  // forgets it in every case.
  void cleanupStaging();

  SwapperOptions opts_;
  std::string stagingDir_;
};

}  // namespace calvex::bundleupdate
