// The launcher's state file: no input may crash, a decoded state survives a
// round trip, and no decoded count makes the decision wrap around.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packages/json/fuzzcheck.h"
#include "services/agent/cmd/launcher/launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::launcher;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  calvex::json::checkRoundTrip<State>(in);
  if (auto s = decodeState(in)) {
    calvex::update::Pending p{s->Version.empty() ? "1" : s->Version, "0", 0};
    Decision d = decide(p, *s, kMaxStarts, kProbationLimit);
    if (!d.rollBack && (d.next.Starts < 1 || d.next.Starts > kMaxStarts || d.budget <= calvex::Duration::zero() ||
                        d.budget > kProbationLimit)) {
      std::abort();
    }
  }
  return 0;
}
