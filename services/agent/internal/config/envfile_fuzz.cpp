// Any bytes parse into pairs without crashing; every pair has a non-empty
// key without "=" or a line break, and neither side has surrounding spaces.
#include <cstdlib>
#include <string_view>

#include "services/agent/internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [k, v] : calvex::config::parseEnvFile(in)) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\n') != std::string::npos ||
        v.find('\n') != std::string::npos) {
      std::abort();
    }
    if (k.front() == ' ' || k.back() == ' ' || (!v.empty() && (v.front() == ' ' || v.back() == ' '))) {
      std::abort();
    }
  }
  return 0;
}
