// What the bundle updater needs from the host: where the installed bundle
// is, whether the tray app runs, the feed address and signing key the bundle
// declares, and a Swapper that stages, exchanges and aborts.
//
// A bundle is the agent and the tray app shipped and replaced together: on
// macOS the ".app" (the agent is Contents/Resources/calvex, the feed and key
// are Info.plist entries, archives are zips unpacked with ditto); on Linux an
// install directory such as ~/.local/opt/calvex (bin/calvex,
// bin/CalvexMenuBar and the manifest file "calvex-bundle.json", archives are
// .tar.gz). A BundleFormat describes one of them; the staging, checks and
// exchange around it are the same for both (swapper.h).
//
// The macOS pieces run system tools and so build and test everywhere; the
// default NewPlatform picks the format of the system it was built for.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/process/command.h"
#include "packages/telemetry/logger.h"

namespace calvex::bundleupdate {

// The tray app's program name, as the process table shows it.
inline constexpr std::string_view kGUIProcessName = "CalvexMenuBar";

// Beside the installed bundle, in its parent directory.
inline constexpr std::string_view kStagingPrefix = ".calvex-update-staging-";
inline constexpr std::string_view kPreviousSuffix = ".previous";
// Taken by the agent and by the tray app's updater around the tray check and
// the exchange, so neither replaces the bundle while the other is at it.
inline constexpr std::string_view kLockFileName = ".calvex-update.lock";

// The feed address and the archive signing key a bundle declares.
struct Feed {
  std::string URL;
  std::string PublicKey;  // standard base64 of 32 bytes
};

// One kind of bundle: its layout, its declared entries and its archives.
// Implementations hold no state between calls.
class BundleFormat {
 public:
  virtual ~BundleFormat() = default;
  // The installed bundle's root for the agent executable at exe (symbolic
  // links already resolved); nullopt when exe is not inside such a bundle.
  virtual std::optional<std::string> rootOf(const std::string& exe) const = 0;
  // The downloaded archive's file name inside the staging directory.
  virtual std::string_view archiveFileName() const = 0;
  // Unpacks the archive at archive into the directory dest (which does not
  // exist yet), refusing entries that would land or point outside it, and
  // flushes what it wrote to the device.
  virtual Status unpack(const Context& ctx, const std::string& archive,
                        const std::string& dest) const = 0;
  // The bundle inside an unpacked archive: the first fitting entry of dir in
  // name order.
  virtual Result<std::string> findBundle(const std::string& dir) const = 0;
  // The paths that must exist inside a bundle; the agent comes first.
  virtual std::vector<std::string> requiredPaths(const std::string& bundle) const = 0;
  virtual std::string agentPath(const std::string& bundle) const = 0;
  // The file holding the bundle's entries, and one entry's trimmed value.
  virtual std::string infoPath(const std::string& bundle) const = 0;
  virtual Result<std::string> readEntry(const Context& ctx, const std::string& bundle,
                                        std::string_view entry) const = 0;
  // The names of the version, feed-address and public-key entries.
  virtual std::string_view versionEntry() const = 0;
  virtual std::string_view feedEntry() const = 0;
  virtual std::string_view keyEntry() const = 0;
  // The text of the error for an executable outside any bundle.
  virtual std::string_view notInBundleText() const = 0;
};

// Stages an archive beside the installed bundle, exchanges it in, or throws
// the staging away. One attempt at a time; calls block on disk and process
// work.
class Swapper {
 public:
  virtual ~Swapper() = default;
  // Removes the staging directory (staged may be empty).
  virtual void Abort(const std::string& staged) = 0;
  // Unpacks and checks the archive of release version; returns the staged
  // bundle's path.
  virtual Result<std::string> Stage(const Context& ctx, std::string_view archive,
                                    const std::string& version) = 0;
  // Puts the staged bundle in place of the installed one in one atomic
  // exchange; returns where the previous bundle now is.
  virtual Result<std::string> Swap(const std::string& staged) = 0;
};

struct Platform {
  std::string BundlePath;  // the installed bundle's root
  std::function<bool(const Context&)> GUIRunning;
  std::function<Result<Feed>(const Context&)> FeedInfo;
  std::shared_ptr<Swapper> swapper;
  std::string keyEntry;  // names the key in key errors
};

// The programs the platform runs; absolute paths in production, names found
// on PATH in tests (where fakes stand in for them).
struct Tools {
  std::string pgrep = "/usr/bin/pgrep";
  std::string plutil = "/usr/bin/plutil";
  std::string ditto = "/usr/bin/ditto";
};

struct PlatformOptions {
  process::CommandRunner* runner = nullptr;  // runs the tools; required
  const Clock* clock = &realClock();
  Tools tools{};
  uid_t uid = 0;  // whose tray app counts
  pid_t pid = 0;  // names this process's staging directory
};

// The path up to and including the ".app" of the first ".app/Contents/" in
// path; nullopt when there is none.
std::optional<std::string> BundleRoot(std::string_view path);

// The platform for the agent executable at exe (symbolic links resolved,
// the given path kept when that fails) in a bundle of format; the format's
// not-in-bundle error when there is none.
Result<Platform> newPlatformFor(std::shared_ptr<const BundleFormat> format, const std::string& exe,
                                const telemetry::Logger& log, const PlatformOptions& opts);

// The same with this system's format and this process's user and pid.
Result<Platform> NewPlatform(const std::string& exe, const telemetry::Logger& log, process::CommandRunner& runner);

// The feed address and key the bundle at root declares: "no <feed entry> in
// <info file>: ..." when the address is missing or empty; "no trusted <key
// entry> in the bundle (placeholder or missing)" when the key is missing,
// empty or an unfilled placeholder (beginning with "__").
Result<Feed> feedInfo(const Context& ctx, const BundleFormat& format, const std::string& root);

// Whether the tray app runs for user uid: "pgrep -x -U <uid> CalvexMenuBar"
// exits with 0 (within 10 s on clock).
bool guiRunning(const Context& ctx, process::CommandRunner& runner, const Clock& clock,
                const std::string& pgrep, uid_t uid);

}  // namespace calvex::bundleupdate
