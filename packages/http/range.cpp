#include "packages/http/range.h"
#include "packages/core/text.h"

namespace calvex::http {
namespace {

// A decimal figure of at most 18 digits (no sign, no overflow).
std::optional<int64_t> figure(std::string_view s) { return parseDigits(s); }

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view span = value.substr(0, slash), length = value.substr(slash + 1);

  ContentRange r;
  if (length != "*") {
    auto t = figure(length);
    if (!t) return std::nullopt;
    r.total = *t;
  }
  if (span == "*") {
    // Only a refusal has no span, and it must say the length.
    if (r.total < 0) return std::nullopt;
    return r;
  }
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = figure(span.substr(0, dash)), last = figure(span.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  if (r.total >= 0 && *last >= r.total) return std::nullopt;
  r.first = *first;
  r.last = *last;
  return r;
}

std::string resumeValidator(const Response& resp) {
  std::string etag = resp.header("ETag");
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return resp.header("Last-Modified");
}

}  // namespace calvex::http
