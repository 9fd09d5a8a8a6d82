#include "services/agent/internal/runtime/diffusion/request.h"

#include <algorithm>
#include <optional>

#include "packages/json/writer.h"

namespace calvex::runtime {

namespace {

// Enough digits for any cap; more cannot be a valid side.
constexpr size_t kMaxSideDigits = 5;
// The most of a rejected size that is quoted back in the error.
constexpr size_t kQuotedSizeChars = 64;

std::optional<int> side(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxSideDigits) return std::nullopt;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithFolded(std::string_view s, std::string_view tag) {
  if (s.size() < tag.size()) return false;
  s.remove_prefix(s.size() - tag.size());
  for (size_t i = 0; i < tag.size(); ++i) {
    if (lower(s[i]) != tag[i]) return false;
  }
  return true;
}

// The position just past the next closing tag at or after from, or npos.
size_t pastClosing(std::string_view text, size_t from) {
  for (size_t i = from; i + kExtraArgsClose.size() <= text.size(); ++i) {
    if (endsWithFolded(text.substr(i, kExtraArgsClose.size()), kExtraArgsClose)) return i + kExtraArgsClose.size();
  }
  return std::string_view::npos;
}

}  // namespace

Result<ImageSize> parseImageSize(std::string_view text, int maxSide) {
  const int cap = std::max(kMaxImageSide, maxSide);
  size_t x = text.find('x');
  std::optional<int> w, h;
  if (x != std::string_view::npos) {
    w = side(text.substr(0, x));
    h = side(text.substr(x + 1));
  }
  auto good = [&](const std::optional<int>& v) {
    return v && *v >= kImageSideStep && *v <= cap && *v % kImageSideStep == 0;
  };
  if (!good(w) || !good(h)) {
    std::string shown(text.substr(0, kQuotedSizeChars));
    if (text.size() > kQuotedSizeChars) shown += "...";
    return fail(Error(kErrInvalidRequest,
                      fmt::format("invalid image size {:?}: want WIDTHxHEIGHT, each a multiple of {} from {} to {}",
                                  shown, kImageSideStep, kImageSideStep, cap)));
  }
  return ImageSize{*w, *h};
}

std::string stripExtraArgs(std::string_view prompt) {
  // Every character kept is checked, as it is appended, for a tag that ends
  // with it; so no tag survives anywhere in the result, including one joined
  // together from the pieces around a cut.
  std::string out;
  out.reserve(prompt.size());
  size_t i = 0;
  while (i < prompt.size()) {
    out.push_back(prompt[i++]);
    if (endsWithFolded(out, kExtraArgsOpen)) {
      out.resize(out.size() - kExtraArgsOpen.size());
      i = pastClosing(prompt, i);
      if (i == std::string_view::npos) break;
    } else if (endsWithFolded(out, kExtraArgsClose)) {
      out.resize(out.size() - kExtraArgsClose.size());
    }
  }
  return out;
}

Result<std::string> generationBody(const openai::ImageRequest& req, int maxSide) {
  auto size = parseImageSize(req.Size.empty() ? kDefaultImageSize : std::string_view(req.Size), maxSide);
  if (!size) return fail(size.error());
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.key("n");
  w.integer(1);
  w.key("output_format");
  w.string("png");
  w.key("prompt");
  w.string(stripExtraArgs(req.Prompt));
  w.key("size");
  w.string(fmt::format("{}x{}", size->width, size->height));
  w.endObject();
  return body;
}

}  // namespace calvex::runtime
