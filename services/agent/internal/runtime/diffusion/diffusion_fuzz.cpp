// A diffusion server's answers and a requester's size and prompt are outside
// bytes: none may crash the readers, a size that passes is one the server
// can make, and no configuration tag survives the prompt's stripping.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/agent/internal/runtime/diffusion/answer.h"
#include "services/agent/internal/runtime/diffusion/png_check.h"
#include "services/agent/internal/runtime/diffusion/request.h"

namespace {

bool holdsFolded(std::string_view s, std::string_view tag) {
  for (size_t i = 0; i + tag.size() <= s.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < tag.size() && same; ++k) {
      char c = s[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == tag[k];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex::runtime;
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)parseGenerationAnswer(in);
  (void)checkPNG(in);
  (void)diffusionHTTPError(500, in);
  if (auto s = parseImageSize(in, kMaxImageSide)) {
    if (s->width < 64 || s->width > 2048 || s->width % 64 || s->height < 64 || s->height > 2048 || s->height % 64) {
      std::abort();
    }
  }
  std::string stripped = stripExtraArgs(in);
  if (stripped.size() > in.size() || holdsFolded(stripped, kExtraArgsOpen) || holdsFolded(stripped, kExtraArgsClose)) {
    std::abort();
  }
  return 0;
}
