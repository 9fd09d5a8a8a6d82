// The update files and answers read from outside: release manifests, the
// pending marker, the rollback report, versions (from manifests and the hub)
// and a self-check's output. No input may crash; records must survive a
// round trip, and the version order must be antisymmetric.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packages/json/fuzzcheck.h"
#include "services/agent/internal/update/manifest.h"
#include "services/agent/internal/update/pending.h"
#include "services/agent/internal/update/rollback_report.h"
#include "services/agent/internal/update/updater.h"
#include "services/agent/internal/update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::update;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  calvex::json::checkRoundTrips<Manifest, Pending, RollbackReport>(in);
  (void)decodeManifest(in);
  (void)decodePending(in);

  // Two versions: the input split at its first line feed.
  size_t nl = in.find('\n');
  std::string_view a = in.substr(0, nl);
  std::string_view b = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (compareVersions(a, b) != -compareVersions(b, a)) std::abort();
  if (compareVersions(a, a) != 0) std::abort();
  if (isVersionToken(a) && withoutLeadingV(a).empty()) std::abort();
  if (reportsVersion(b, a) && a.empty()) std::abort();
  return 0;
}
