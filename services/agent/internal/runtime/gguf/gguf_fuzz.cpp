// Fuzzes the GGUF metadata reader and the layout check over bytes in memory,
// and the sizing arithmetic over whatever figures the reader accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/agent/internal/runtime/gguf/gguf.h"
#include "services/agent/internal/runtime/gguf/gguf_layout.h"
#include "services/agent/internal/runtime/gguf/serving_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::runtime;
  GGUFMemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)checkGGUFLayout(src);
  auto meta = readGGUFMeta(src);
  if (!meta) return 0;
  for (double scale : {0.0, 0.5, 1.0}) {
    meta->kvScale = scale;
    (void)autoKVScale(*meta);
    (void)isEmbedding(*meta);
    for (bool dc : {false, true}) {
      SlotPlan p = servingPlan(24000, 1, 4500, 32768, dc, 0, 0, *meta);
      (void)footprintMB(4500, p.ctx, *meta);
      p = servingPlan(0, 0, 0, INT64_MAX, dc, 8, 1, *meta);
      (void)footprintMB(INT64_MAX, p.ctx, *meta);
    }
  }
  return 0;
}
