/*
 * Reads and writes the pending-update marker as JSON in the data directory. WritePending writes
 * through writeFileAtomic with a ".tmp" suffix. ReadPending reads at most kMaxPendingBytes and
 * passes the text to decodePending, and ClearPending removes the file with removeFile from fsops.
 */
#include "services/agent/internal/update/pending.h"

#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "services/agent/internal/update/fsops.h"

namespace calvex::update {

namespace {
// A marker is three short fields; anything much larger is not one.
constexpr size_t kMaxPendingBytes = 64 << 10;
}  // namespace

std::string pendingPath(const std::string& dataDir) { return joinPath(dataDir, kPendingFile); }

Status WritePending(const std::string& dataDir, const std::string& version, const std::string& previousVersion,
                    int64_t installedAt) {
  std::string text = json::encode(Pending{version, previousVersion, installedAt});
  return writeFileAtomic(pendingPath(dataDir), text, 0644, ".tmp");
}

std::optional<Pending> decodePending(std::string_view text) {
  // Text over the limit is refused outright, not decoded.
  if (text.size() > kMaxPendingBytes) return std::nullopt;
  auto p = json::decode<Pending>(text);
  // A marker with an empty version counts as no marker.
  if (!p || p->Version.empty()) return std::nullopt;
  return *p;
}

std::optional<Pending> ReadPending(const std::string& dataDir) {
  auto text = readFileLimited(pendingPath(dataDir), kMaxPendingBytes);
  // Any failed read, a missing file included, gives nullopt.
  if (!text) return std::nullopt;
  return decodePending(*text);
}

Status ClearPending(const std::string& dataDir) { return removeFile(pendingPath(dataDir)); }

}  // namespace calvex::update
