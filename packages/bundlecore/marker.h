// The files the agent's bundle updater and the tray app's updater share in
// the agent's data directory:
//
//   "bundle-update-pending.json"  the bundle installed and on probation: its
//                                 version, the one it replaced, where that one
//                                 was set aside (R.previous), when, and how
//                                 many starts it has had without a commit
//   "auto-install.json"           the owner's choice on installing updates
//                                 automatically, written by the tray app
//
// While a marker is pending, neither updater installs another bundle: the
// retained predecessor is the only way back. Commit ends the probation.
// The marker is replaced atomically (a sibling ".tmp", then rename).
// Functions here block on small file operations and keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/result.h"
#include "packages/json/record.h"

namespace calvex::bundleupdate {

inline constexpr std::string_view kPendingFile = "bundle-update-pending.json";

struct Pending {
  std::string Version;          // the installed version
  std::string PreviousVersion;  // the version that installed it
  std::string PreviousPath;     // where the old bundle was set aside
  int64_t InstalledAt = 0;      // Unix seconds
  int64_t Starts = 0;           // starts of Version so far without a commit

  static auto jsonFields() {
    using json::field;
    return json::fields(
        field("version", &Pending::Version), field("previous_version", &Pending::PreviousVersion),
        field("previous_path", &Pending::PreviousPath),
        field("installed_at", &Pending::InstalledAt), field("starts", &Pending::Starts));
  }
  bool operator==(const Pending&) const = default;
};

// Writes the marker to "<file>.tmp" (0644), flushed, and renames it into place.
Status WritePending(const std::string& dataDir, const Pending& p);
// The marker; nullopt when it is missing or does not decode.
std::optional<Pending> ReadPending(const std::string& dataDir);
// Removes the marker; a missing one is fine.
void ClearPending(const std::string& dataDir);

// Commits the bundle on probation: removes the retained bundle, which must be
// exactly bundleRoot + ".previous" ("remove retained bundle: ..." on failure,
// the marker then stays), then the marker. A marker naming any other path
// removes nothing but the marker and says so in the error. No marker: nothing.
Status Commit(const std::string& dataDir, const std::string& bundleRoot);

// The owner's stored choice on installing updates automatically,
// "auto-install.json" in the data directory ({"automatic_install":false}):
// written by the tray app when the owner changes it and never reset by the
// updater. nullopt when none is stored (the bundle's default applies: on).
inline constexpr std::string_view kAutoInstallFile = "auto-install.json";
std::optional<bool> ReadAutoInstall(const std::string& dataDir);
Status WriteAutoInstall(const std::string& dataDir, bool automatic);

}  // namespace calvex::bundleupdate
