/*
 * Writes the rollback report atomically and takes it exactly once. TakeRollbackReport reads up to
 * kMaxReportBytes, unlinks the file before decoding, and returns nullopt for a missing, unreadable
 * or undecodable report.
 */
#include "services/agent/internal/update/rollback_report.h"

#include <unistd.h>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"

namespace calvex::update {

namespace {
// A report is four short fields; anything much larger is not one.
constexpr size_t kMaxReportBytes = 64 << 10;
}  // namespace

Status WriteRollbackReport(const std::string& dataDir, const RollbackReport& r) {
  return writeFileAtomic(joinPath(dataDir, kRollbackReportFile), json::encode(r), 0644, ".tmp");
}

std::optional<RollbackReport> TakeRollbackReport(const std::string& dataDir) {
  std::string path = joinPath(dataDir, kRollbackReportFile);
  auto text = readFileLimited(path, kMaxReportBytes);
  // Only a not-found read skips the unlink; any other read failure still removes the file.
  if (!text && is(text.error(), kErrNotFound)) return std::nullopt;
  ::unlink(path.c_str());
  if (!text) return std::nullopt;
  auto r = json::decode<RollbackReport>(*text);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace calvex::update
