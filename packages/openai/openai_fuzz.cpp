// Decodes outside bytes as each OpenAI-shaped record (requests from the hub,
// chunks and responses from inference servers); no input may crash, and
// whatever decodes must re-encode stably.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/openai/openai.h"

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
  using namespace calvex::openai;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check<ChatRequest>(in);
  check<EmbeddingsRequest>(in);
  check<ImageRequest>(in);
  check<Chunk>(in);
  check<EmbeddingsResponse>(in);
  check<ModelCard>(in);
  return 0;
}
