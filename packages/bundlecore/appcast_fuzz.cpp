// Feeds arbitrary bytes to the appcast reader, and what it reads to the
// selection and rollout rules; the reader must never crash, hang or keep an
// item without a version or URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "packages/bundlecore/appcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::bundleupdate;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto items = ParseAppcast(in);
  if (!items) return 0;
  for (const auto& it : *items) {
    if (it.Version.empty() || it.URL.empty()) __builtin_trap();
    (void)InPhase("node", calvex::WallTime(std::chrono::seconds(1700000000)), it);
  }
  auto best = SelectItem(*items, "0.14.0");
  if (best && best->Version.empty()) __builtin_trap();
  (void)parsePubDate(in);
  return 0;
}
