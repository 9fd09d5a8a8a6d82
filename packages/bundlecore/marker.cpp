/*
 * Reads and writes the pending-update marker and the owner's auto-install choice as small JSON
 * files in the data directory, and commits a bundle on probation. The readers turn every failure,
 * whether missing, too large or undecodable, into nullopt, so callers cannot tell a damaged file
 * from no file. Commit reads the marker first and only ever deletes the path derived from the
 * bundle root it is passed.
 */
#include "packages/bundlecore/marker.h"

#include <unistd.h>

#include <filesystem>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/bundlecore/platform.h"

namespace calvex::bundleupdate {

namespace fs = std::filesystem;

namespace {

// Marker and choice are a few short fields; anything larger is not one.
constexpr size_t kMaxRecordBytes = 64 << 10;

// With omitempty and an optional field, "{}" decodes to nullopt, meaning no stored choice.
struct AutoInstall {
  std::optional<bool> Automatic;
  static auto jsonFields() {
    using json::field;
    return json::fields(field("automatic_install", &AutoInstall::Automatic, json::omitempty));
  }
};

}  // namespace

Status WritePending(const std::string& dataDir, const Pending& p) {
  return writeFileAtomic(joinPath(dataDir, kPendingFile), json::encode(p), 0644, ".tmp");
}

std::optional<Pending> ReadPending(const std::string& dataDir) {
  auto text = readFileLimited(joinPath(dataDir, kPendingFile), kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto p = json::decode<Pending>(*text);
  if (!p) return std::nullopt;
  return *p;
}

// The unlink result is ignored, so a missing file and a failed removal are both silent.
void ClearPending(const std::string& dataDir) { ::unlink(joinPath(dataDir, kPendingFile).c_str()); }

Status Commit(const std::string& dataDir, const std::string& bundleRoot) {
  auto p = ReadPending(dataDir);
  if (!p) return ok();
  // The path comes from a file: only the one place an update sets a bundle
  // aside is ever removed.
  const std::string previous = cleanPath(bundleRoot) + std::string(kPreviousSuffix);
  // The comparison is textual: for root "/a/calvex" only "/a/calvex.previous" matches, and an
  // equivalent spelling such as "/a/../a/calvex.previous" is refused.
  if (p->PreviousPath != previous) {
    // The mismatched marker is still removed, so it does not stay pending.
    ClearPending(dataDir);
    return fail(errorf("marker names {:?} as the retained bundle, not {:?}; nothing removed",
                       p->PreviousPath, previous));
  }
  std::error_code ec;
  // remove_all on a path that no longer exists reports no error, so a retained bundle already gone
  // still commits.
  fs::remove_all(previous, ec);
  // Returning before ClearPending keeps the marker, so a later Commit can retry the removal.
  if (ec) return fail(errorf("remove retained bundle: {}", ec.message()));
  ClearPending(dataDir);
  return ok();
}

std::optional<bool> ReadAutoInstall(const std::string& dataDir) {
  auto text = readFileLimited(joinPath(dataDir, kAutoInstallFile), kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto c = json::decode<AutoInstall>(*text);
  if (!c) return std::nullopt;
  return c->Automatic;
}

Status WriteAutoInstall(const std::string& dataDir, bool automatic) {
  return writeFileAtomic(joinPath(dataDir, kAutoInstallFile), json::encode(AutoInstall{automatic}),
                         0644);
}

}  // namespace calvex::bundleupdate
