// Fuzzes what the tray app reads from agent children: each record decoder
// and the connection-time parser. Nothing may crash; a date that parses,
// written back in UTC, must parse to the same moment.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "menubar/core/records.h"
#include "packages/core/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::menubar;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)decodeOutput<AgentStatus>(in);
  (void)decodeOutput<DiskStatus>(in);
  (void)decodeOutput<ServiceStatus>(in);
  (void)decodeOutput<NodeCatalog>(in);
  (void)decodeOutput<AccountInfo>(in);
  if (auto poll = decodeOutput<PollAnswer>(in)) {
    (void)decodeOutput<DiskStatus>(poll->enrollment.view());
    (void)decodeOutput<AgentStatus>(poll->status.view());
    (void)decodeOutput<NodeCatalog>(poll->models.view());
    (void)decodeOutput<AccountInfo>(poll->account.view());
  }
  if (auto t = parseRFC3339(in)) {
    auto again = parseRFC3339(calvex::formatRFC3339Nano(*t, 0));
    if (again && *again != *t) std::abort();
  }
  return 0;
}
