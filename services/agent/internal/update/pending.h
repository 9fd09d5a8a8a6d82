// The pending-update marker, "update-pending.json" in the data directory:
// the version just installed and the one that installed it. While it is
// there the installed binary is on probation; the agent removes it at
// commit, and the supervising launcher reads it to decide whether to put the
// last-known-good binary back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/result.h"
#include "packages/json/record.h"

namespace calvex::update {

inline constexpr std::string_view kPendingFile = "update-pending.json";

struct Pending {
  std::string Version;          // the version installed
  std::string PreviousVersion;  // the version that installed it
  int64_t InstalledAt = 0;      // Unix seconds

  static auto jsonFields() {
    using json::field;
    return json::fields(field("version", &Pending::Version), field("previous_version", &Pending::PreviousVersion),
                        field("installed_at", &Pending::InstalledAt));
  }
  bool operator==(const Pending&) const = default;
};

std::string pendingPath(const std::string& dataDir);

// Writes the marker (mode 0644) through "update-pending.json.tmp", flushed
// and renamed into place, so a reader never sees half of it.
Status WritePending(const std::string& dataDir, const std::string& version, const std::string& previousVersion,
                    int64_t installedAt);

// The marker; nullopt when it is missing, does not decode or names no
// version.
std::optional<Pending> ReadPending(const std::string& dataDir);

// Decodes a marker's text (cut at 64 KiB); nullopt as for ReadPending.
std::optional<Pending> decodePending(std::string_view text);

// Removes the marker; a missing one is not an error.
Status ClearPending(const std::string& dataDir);

}  // namespace calvex::update
