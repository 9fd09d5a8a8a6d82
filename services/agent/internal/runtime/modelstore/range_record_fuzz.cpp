// Fuzzes the reader of the range record: whatever it accepts has spans
// within the file, in order and apart, and reads back the same once written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/agent/internal/runtime/modelstore/range_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::runtime;
  auto r = parseRangeRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  int64_t at = -1;
  for (const auto& s : r->done) {
    if (s.start <= at || s.end <= s.start || s.end > r->size) __builtin_trap();
    at = s.end;
  }
  if (gapsOf(r->done, r->size).size() > r->done.size() + 1) __builtin_trap();
  auto again = parseRangeRecord(formatRangeRecord(*r));
  if (!again || !(*again == *r)) __builtin_trap();
  return 0;
}
