// Feeds arbitrary stream bytes to every reader of hub bytes: the frame
// reader (with short reads), the control reader, the dispatch reader, and
// each record decoder over the same bytes. Nothing may crash, hang or leak,
// and the two readings of a dispatch must agree.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/json/fuzzcheck.h"
#include "packages/protocol/control.h"

using namespace calvex;
using namespace calvex::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  Context ctx;
  {
    MemoryReader r(bytes, 3);
    Frame f;
    while (readFrameInto(ctx, r, 4096, f)) {
      if (f.payload.size() > 4096) abort();
    }
  }
  {
    MemoryReader r(bytes);
    (void)ReadControl(ctx, r);
  }
  {
    MemoryReader r(bytes);
    (void)ReadDispatch(ctx, r);
  }
  {
    // The in-place dispatch reading and the two-pass one must agree.
    auto fast = decodeDispatchEnvelope(bytes);
    auto reference = decodeDispatchInTwoPasses(bytes);
    if (bool(fast) != bool(reference)) abort();
    if (fast && json::encode(*fast) != json::encode(*reference)) abort();
  }
  json::checkRoundTrips<Envelope, Dispatch, RegisterAckPayload, HeartbeatAckPayload,
                        RegisterPayload, HeartbeatPayload, Trailer, EnrollResponse,
                        DeviceCodeResponse, DeviceTokenResponse>(bytes);
  return 0;
}
