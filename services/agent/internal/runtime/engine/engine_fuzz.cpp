// Error bodies of inference servers and message content from the hub are
// outside bytes; none may crash the readers.
#include <cstdint>
#include <string>

#include "services/agent/internal/runtime/engine/content.h"
#include "services/agent/internal/runtime/engine/echo.h"
#include "services/agent/internal/runtime/engine/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex;
  using namespace calvex::runtime;
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)newEngineHTTPError(500, in);
  (void)unwrapEngineError(in);
  json::Raw raw(in);
  (void)decodeContent(raw);
  (void)messageHasPart(raw, "image_url");
  auto [w, h] = parseImageSize(in);
  if (w < 1 || w > 2048 || h < 1 || h > 2048) __builtin_trap();
  return 0;
}
