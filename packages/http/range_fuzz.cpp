// Any Content-Range value parses or fails cleanly; what parses keeps its
// promises (first ≤ last < total) and prints back to the same text.
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "packages/http/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = calvex::http::parseContentRange(in);
  if (!r) return 0;
  std::string span = r->first < 0 ? "*" : fmt::format("{}-{}", r->first, r->last);
  std::string total = r->total < 0 ? "*" : fmt::format("{}", r->total);
  if (r->first > r->last || (r->total >= 0 && r->last >= r->total)) std::abort();
  auto again = calvex::http::parseContentRange(fmt::format("bytes {}/{}", span, total));
  if (!again || *again != *r) std::abort();
  return 0;
}
