// The Linux bundle: an install directory (for example ~/.local/opt/calvex)
// holding the agent as bin/calvex, the tray app as bin/CalvexMenuBar, and
// the manifest file "calvex-bundle.json", which plays Info.plist's part:
//
//   {"version":"0.15.0","feed_url":"https://dl.example/appcast.xml","public_key":"<base64>"}
//
// Archives are .tar.gz files holding one top-level directory that is such a
// bundle; they are unpacked with the safe extractor (links only when they
// stay inside, everything flushed).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/json/record.h"
#include "packages/bundlecore/platform.h"

namespace calvex::bundleupdate {

inline constexpr std::string_view kBundleManifestFile = "calvex-bundle.json";
inline constexpr std::string_view kBundleAgentPath = "bin/calvex";
inline constexpr std::string_view kBundleGUIPath = "bin/CalvexMenuBar";
inline constexpr std::string_view kErrNotInLinuxBundle =
    "agent executable is not inside a bundle (no calvex-bundle.json above its bin directory)";
inline constexpr std::string_view kErrNoBundleInArchive =
    "no bundle (a directory with calvex-bundle.json) found in "
    "the update archive";
// A manifest is three short entries; anything larger is not one.
inline constexpr size_t kBundleManifestMaxBytes = 64 << 10;

struct BundleManifest {
  std::string Version;
  std::string FeedURL;
  std::string PublicKey;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("version", &BundleManifest::Version),
                        field("feed_url", &BundleManifest::FeedURL),
                        field("public_key", &BundleManifest::PublicKey));
  }
  bool operator==(const BundleManifest&) const = default;
};

// The bundle root for an agent at <root>/bin/calvex when
// <root>/calvex-bundle.json exists; nullopt otherwise.
std::optional<std::string> linuxBundleRoot(const std::string& exe);

class LinuxFormat final : public BundleFormat {
 public:
  std::optional<std::string> rootOf(const std::string& exe) const override {
    return linuxBundleRoot(exe);
  }
  std::string_view archiveFileName() const override { return "update.tar.gz"; }
  Status unpack(const Context& ctx, const std::string& archive,
                const std::string& dest) const override;
  Result<std::string> findBundle(const std::string& dir) const override;
  std::vector<std::string> requiredPaths(const std::string& bundle) const override;
  std::string agentPath(const std::string& bundle) const override;
  std::string infoPath(const std::string& bundle) const override;
  Result<std::string> readEntry(const Context& ctx, const std::string& bundle,
                                std::string_view entry) const override;
  std::string_view versionEntry() const override { return "version"; }
  std::string_view feedEntry() const override { return "feed_url"; }
  std::string_view keyEntry() const override { return "public_key"; }
  std::string_view notInBundleText() const override { return kErrNotInLinuxBundle; }
};

}  // namespace calvex::bundleupdate
