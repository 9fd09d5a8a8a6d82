// Fuzzes the reader of the model-name record: whatever it keeps must be a
// name its id could have been given, one id per name.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "services/agent/internal/runtime/modelstore/model_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::runtime;
  auto names = parseModelNames(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!names) return 0;
  std::set<std::string> seen;
  for (const auto& [id, name] : *names) {
    if (id.empty() || name.find('/') != std::string::npos || name.starts_with(".") || !seen.insert(name).second) {
      __builtin_trap();
    }
  }
  (void)parseModelNames(encodeModelNames(*names));
  return 0;
}
