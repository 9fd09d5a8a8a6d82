// Feeds arbitrary stream bytes to every reader of hub bytes: the frame
// reader (with short reads), the control reader, the dispatch reader, and
// each record decoder over the same bytes. Nothing may crash, hang or leak.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/protocol/control.h"

namespace {

using namespace calvex;
using namespace calvex::protocol;

template <class T>
void check(std::string_view in) {
  auto v = json::decode<T>(in);
  if (!v) return;
  std::string once = json::encode(*v);
  auto again = json::decode<T>(once);
  if (!again || json::encode(*again) != once) abort();
}

}  // namespace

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
  check<Envelope>(bytes);
  check<Dispatch>(bytes);
  check<RegisterAckPayload>(bytes);
  check<HeartbeatAckPayload>(bytes);
  check<RegisterPayload>(bytes);
  check<HeartbeatPayload>(bytes);
  check<Trailer>(bytes);
  check<EnrollResponse>(bytes);
  check<DeviceCodeResponse>(bytes);
  check<DeviceTokenResponse>(bytes);
  return 0;
}
