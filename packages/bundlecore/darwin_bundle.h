// The macOS application bundle: a ".app" whose agent is
// Contents/Resources/calvex, whose tray app is Contents/MacOS/CalvexMenuBar,
// and whose Info.plist holds the version (CFBundleVersion) and the update
// framework's feed address (SUFeedURL) and archive key (SUPublicEDKey).
// Archives are zips, checked entry by entry and then unpacked with ditto
// (which keeps the bundle's extended attributes and code signature); entries
// are read with plutil. Both tools are run by the paths in Tools, so tests
// put fakes in their place.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/process/command.h"
#include "packages/bundlecore/appcast.h"
#include "packages/bundlecore/platform.h"

namespace calvex::bundleupdate {

inline constexpr std::string_view kPlistVersionKey = "CFBundleVersion";
inline constexpr std::string_view kPlistFeedKey = "SUFeedURL";
inline constexpr std::string_view kErrNotInAppBundle =
    "agent executable is not inside an .app bundle";
inline constexpr std::string_view kErrNoAppInArchive = "no .app bundle found in the update archive";
// How long one plutil run may take.
inline constexpr Duration kPlistReadTimeout = std::chrono::seconds(30);

// plutil -extract <key> raw -o - <plist>: the trimmed output; a run failure
// (a missing key included) is the error.
Result<std::string> readPlistKey(const Context& ctx, process::CommandRunner& runner,
                                 const Clock& clock, const std::string& plutil,
                                 const std::string& plist, std::string_view key);

// Checks every entry of the zip at path before anything is unpacked, in
// both its central directory and its local headers: names must be relative
// and free of "..", no entry may lie beneath a symbolic link, links must
// point inside the archive, and hard links and special files are refused.
Status checkZipEntries(const std::string& path);

class DarwinFormat final : public BundleFormat {
 public:
  DarwinFormat(process::CommandRunner& runner, const Clock& clock, Tools tools)
      : runner_(runner), clock_(clock), tools_(std::move(tools)) {}

  std::optional<std::string> rootOf(const std::string& exe) const override {
    return BundleRoot(exe);
  }
  std::string_view archiveFileName() const override { return "update.zip"; }
  Status unpack(const Context& ctx, const std::string& archive,
                const std::string& dest) const override;
  Result<std::string> findBundle(const std::string& dir) const override;
  std::vector<std::string> requiredPaths(const std::string& bundle) const override;
  std::string agentPath(const std::string& bundle) const override;
  std::string infoPath(const std::string& bundle) const override;
  Result<std::string> readEntry(const Context& ctx, const std::string& bundle,
                                std::string_view entry) const override;
  std::string_view versionEntry() const override { return kPlistVersionKey; }
  std::string_view feedEntry() const override { return kPlistFeedKey; }
  std::string_view keyEntry() const override { return kPublicKeyEntry; }
  std::string_view notInBundleText() const override { return kErrNotInAppBundle; }

 private:
  process::CommandRunner& runner_;
  const Clock& clock_;
  Tools tools_;
};

}  // namespace calvex::bundleupdate
