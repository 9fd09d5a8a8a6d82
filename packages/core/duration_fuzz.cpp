// Any text parses or fails cleanly; what parses formats back to the same value.
#include <cstdlib>
#include <string_view>

#include "packages/core/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = calvex::parseDuration(in);
  if (!d) return 0;
  auto again = calvex::parseDuration(calvex::formatDuration(*d));
  if (!again || *again != *d) std::abort();
  return 0;
}
