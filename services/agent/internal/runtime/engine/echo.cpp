/*
 * Produces the echo engine's answers without a model. Chat splits "You said: " plus the last user
 * text on Unicode white space and streams it word by word, pausing on the clock between words.
 * Embeddings turn an FNV-1a hash of the input into eight floats through a linear congruential
 * step. Images are solid-colour PNGs whose colour comes from the prompt hash mixed with the seed,
 * and whose size is parsed leniently.
 */
#include "services/agent/internal/runtime/engine/echo.h"

#include <vector>

#include "packages/crypto/fnv.h"
#include "services/agent/internal/runtime/engine/content.h"
#include "services/agent/internal/runtime/engine/png_encode.h"

namespace calvex::runtime {

namespace {

// Length of the white-space character at s[i], 0 when there is none there.
// White space is what Unicode calls so: ASCII spaces and controls \t-\r,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
size_t spaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // Reading past the end gives 0, so a multibyte sequence cut off at the end of s never matches.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  // In UTF-8, E2 80 80 to E2 80 8A are U+2000 to U+200A, and E2 80 A8, A9 and AF are U+2028,
  // U+2029 and U+202F.
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Runs of white space of any kind count as one separator, and leading or trailing space yields no
// empty word.
std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    size_t sp = spaceAt(s, i);
    if (sp) {
      i += sp;
      continue;
    }
    size_t start = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Returns 0 for an empty side or any non-digit. The value is clamped to 2048 as soon as it passes
// it, which also keeps a long digit run from overflowing: "99999" stops at 9999 and gives 2048.
int parseSide(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > 2048) return 2048;
  }
  return v;
}

}  // namespace

std::pair<int, int> parseImageSize(std::string_view size) {
  size_t x = size.find('x');
  // No 'x', or 'x' first, gives 64 × 64, so "x512" is 64 × 64. "512x" gives 512 × 64, because the
  // empty height parses as 0.
  if (x == std::string_view::npos || x == 0) return {64, 64};
  int w = parseSide(size.substr(0, x));
  int h = parseSide(size.substr(x + 1));
  return {w == 0 ? 64 : w, h == 0 ? 64 : h};
}

Result<ChatResult> EchoEngine::Chat(const Context& ctx, const openai::ChatRequest& req, const DeltaFunc& onContent,
                                    const DeltaFunc&) {
  const std::string text = "You said: " + lastUserText(req.Messages);
  const auto words = splitWords(text);
  std::string piece;
  for (size_t i = 0; i < words.size(); ++i) {
    if (ctx.done()) return fail(ctx.err());
    piece.assign(words[i]);
    // Every word except the last gets one trailing space, so "hi  there" streams as "hi " and
    // "there", with the original spacing collapsed.
    if (i + 1 < words.size()) piece.push_back(' ');
    if (onContent) CALVEX_TRY(onContent(piece));
    // A false return from sleep means ctx ended during the pause.
    if (tokenGap > Duration::zero() && !clock_.sleep(ctx, tokenGap)) return fail(ctx.err());
  }
  return ChatResult{openai::kFinishStop, {}};
}

Result<openai::EmbeddingsResponse> EchoEngine::Embeddings(const Context&, const openai::EmbeddingsRequest& req) {
  // Hashing the raw input bytes makes the same input always give the same vector.
  uint32_t state = crypto::fnv1a32(req.Input.view());
  openai::Embedding e;
  e.Object = "embedding";
  e.Index = 0;
  e.Vector.reserve(8);
  for (int i = 0; i < 8; ++i) {
    // Each step advances the state; taking state % 1000 / 1000 keeps every component in [0,
    // 0.999].
    state = state * 1664525u + 1013904223u;
    e.Vector.push_back(static_cast<float>(state % 1000) / 1000.0f);
  }
  openai::EmbeddingsResponse resp;
  resp.Object = "list";
  resp.Data.push_back(std::move(e));
  resp.Model = req.Model;
  return resp;
}

Result<ImageResult> EchoEngine::GenerateImage(const Context&, const openai::ImageRequest& req) {
  auto [w, h] = parseImageSize(req.Size);
  // With no seed the colour depends on the prompt alone. The three bytes at bits 16, 8 and 0 of
  // the mixed value become red, green and blue.
  uint32_t v = crypto::fnv1a32(req.Prompt) ^ static_cast<uint32_t>(req.Seed.value_or(0));
  auto png = encodeSolidPNG(w, h, static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v));
  if (!png) return fail(png.error());
  return ImageResult{std::move(*png)};
}

Result<std::vector<capability::Model>> EchoEngine::ListModels(const Context&) {
  capability::Model m;
  m.ID = model;
  m.Engine = "echo";
  m.Type = capability::kModelChat;
  m.Ctx = 8192;
  m.MaxConcurrency = 4;
  m.Features = {capability::kModelChat};
  m.Loaded = true;
  return std::vector<capability::Model>{std::move(m)};
}

}  // namespace calvex::runtime
