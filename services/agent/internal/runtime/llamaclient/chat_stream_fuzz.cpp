// A chat stream is outside bytes from an inference server: whatever it
// sends, split however it arrives, the line reader, the chunk and delta
// decoding and the tool-call accumulator must not crash, must hold no more
// than one line, and must assemble tool calls into valid JSON.
//
// The first input byte picks the piece size and, with its top bit, a short
// longest line so the limit is reached too.
#include <cstdint>
#include <string>
#include <string_view>

#include "services/agent/internal/runtime/llamaclient/chat_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex;
  using namespace calvex::runtime;
  if (size == 0) return 0;
  const size_t piece = data[0] % 32 + 1;
  const size_t longest = (data[0] & 0x80) ? 64 : kLongestLine;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  DeltaFunc onText = [](std::string_view t) -> Status {
    if (t == "stop") return fail(Error("stopped by the caller"));
    return ok();
  };
  ChatStream s(Context(), onText, onText, longest);
  LineReader lines(longest);
  for (size_t at = 0; at < body.size(); at += piece) {
    auto part = body.substr(at, piece);
    auto go = lines.feed(part, [](std::string_view) { return true; });
    if (lines.buffered() > longest) __builtin_trap();
    if (!s.feed(part)) break;
    if (!go) break;
  }
  auto r = s.finish();
  if (r && !r->ToolCalls.empty()) {
    if (r->FinishReason != "tool_calls") __builtin_trap();
    if (!json::validate(r->ToolCalls.view())) __builtin_trap();
  }
  return 0;
}
