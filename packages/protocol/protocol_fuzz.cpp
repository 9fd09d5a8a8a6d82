// Feeds arbitrary stream bytes to every reader of hub bytes: the frame
// reader (with short reads), the control reader, the dispatch reader, and
// each record decoder over the same bytes. Nothing may crash, hang or leak.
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
  (void)decodeDispatchEnvelope(bytes);
  json::checkRoundTrips<Envelope, Dispatch, RegisterAckPayload, HeartbeatAckPayload,
                        RegisterPayload, HeartbeatPayload, Trailer, EnrollResponse,
                        DeviceCodeResponse, DeviceTokenResponse>(bytes);
  return 0;
}
