// Any text decodes or fails cleanly; strict decoding means whatever decodes
// encodes back to exactly the same text.
#include <cstdlib>
#include <string_view>

#include "packages/crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = calvex::crypto::base64Decode(in);
  if (d && calvex::crypto::base64Encode(*d) != in) std::abort();
  return 0;
}
