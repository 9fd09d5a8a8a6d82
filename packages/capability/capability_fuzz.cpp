// Decodes hub-side bytes as each hardware and model record; no input may
// crash, and whatever decodes must encode to text that decodes the same.
#include <cstdint>
#include <string_view>

#include "packages/capability/capability.h"
#include "packages/json/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::capability;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  calvex::json::checkRoundTrips<Hardware, Model, OS, Capacity, Limits, ProvStatus>(in);
  return 0;
}
