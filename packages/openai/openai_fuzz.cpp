// Decodes outside bytes as each OpenAI-shaped record (requests from the hub,
// chunks and responses from inference servers); no input may crash, and
// whatever decodes must re-encode stably.
#include <cstdint>
#include <string_view>

#include "packages/json/fuzzcheck.h"
#include "packages/openai/openai.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::openai;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  calvex::json::checkRoundTrips<ChatRequest, EmbeddingsRequest, ImageRequest, Chunk,
                                EmbeddingsResponse, ModelCard>(in);
  return 0;
}
