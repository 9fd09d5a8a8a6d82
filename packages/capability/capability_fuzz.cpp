// Decodes hub-side bytes as each hardware and model record; no input may
// crash, and whatever decodes must encode to text that decodes the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/capability/capability.h"

namespace {

template <class T>
void check(std::string_view in) {
  auto v = calvex::json::decode<T>(in);
  if (!v) return;
  std::string once = calvex::json::encode(*v);
  auto again = calvex::json::decode<T>(once);
  if (!again || calvex::json::encode(*again) != once) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::capability;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check<Hardware>(in);
  check<Model>(in);
  check<OS>(in);
  check<Capacity>(in);
  check<Limits>(in);
  check<ProvStatus>(in);
  return 0;
}
