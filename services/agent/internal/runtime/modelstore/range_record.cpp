/*
 * Reads and writes the text record of a ranged download and does the span arithmetic on it.
 * joinSpans turns raw spans into sorted, disjoint ones, and gapsOf and spanBytes expect spans in
 * that shape. formatRangeRecord writes the header, size, validator and done lines.
 * parseRangeRecord accepts only that layout, so any record it returns has non-empty spans that are
 * sorted, apart and within the size.
 */
#include "services/agent/internal/runtime/modelstore/range_record.h"
#include "packages/core/text.h"

#include <algorithm>
#include <optional>

namespace calvex::runtime {
namespace {

constexpr std::string_view kHeader = "calvex-ranges 1";
constexpr size_t kMaxValidator = 1024;
// Far beyond any file we fetch, and far from overflowing when added up.
constexpr int64_t kMaxSize = int64_t{1} << 50;

std::optional<int64_t> decimal(std::string_view s) { return parseDigits(s, 16); }

bool printable(std::string_view v) {
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::vector<ByteSpan> joinSpans(std::vector<ByteSpan> spans) {
  // Empty and inverted spans are dropped before sorting, so they can never join a neighbour.
  std::erase_if(spans, [](const ByteSpan& s) { return s.end <= s.start; });
  std::sort(spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; });
  std::vector<ByteSpan> out;
  for (const auto& s : spans) {
    // A span that starts at or before the last one's end is joined to it, so touching spans merge:
    // {0,10} and {10,20} become {0,20}. The max keeps a span nested inside another from shrinking
    // it.
    if (!out.empty() && s.start <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<ByteSpan> gapsOf(const std::vector<ByteSpan>& spans, int64_t size) {
  std::vector<ByteSpan> out;
  int64_t at = 0;
  for (const auto& s : spans) {
    // Each gap runs from the end of the coverage so far to the next span's start. For spans
    // {10,20} and {30,40} over size 50 the gaps are {0,10}, {20,30} and {40,50}.
    if (s.start > at) out.push_back({at, std::min(s.start, size)});
    at = std::max(at, s.end);
  }
  if (at < size) out.push_back({at, size});
  return out;
}

int64_t spanBytes(const std::vector<ByteSpan>& spans) {
  int64_t n = 0;
  for (const auto& s : spans) n += s.end - s.start;
  return n;
}

std::string formatRangeRecord(const RangeRecord& r) {
  std::string out = fmt::format("{}\nsize {}\nvalidator {}\n", kHeader, r.size, r.validator);
  for (const auto& s : r.done) out += fmt::format("done {} {}\n", s.start, s.end);
  return out;
}

Result<RangeRecord> parseRangeRecord(std::string_view text) {
  if (text.size() > kMaxRangeRecordBytes) return fail(errorf("range record: longer than {} bytes", kMaxRangeRecordBytes));
  RangeRecord r;
  int line = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Every line, the last one included, must end in a newline, so text that is cut off mid-line
    // is refused.
    if (nl == std::string_view::npos) return fail(errorf("range record: line {} is not ended", line + 1));
    std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++line;
    auto bad = [&] { return fail(errorf("range record: line {} is wrong", line)); };
    if (line == 1) {
      if (l != kHeader) return bad();
    } else if (line == 2) {
      if (!l.starts_with("size ")) return bad();
      auto n = decimal(l.substr(5));
      if (!n || *n <= 0 || *n > kMaxSize) return bad();
      r.size = *n;
    } else if (line == 3) {
      if (!l.starts_with("validator ")) return bad();
      std::string_view v = l.substr(10);
      if (v.empty() || v.size() > kMaxValidator || !printable(v)) return bad();
      r.validator = std::string(v);
    } else {
      if (!l.starts_with("done ")) return bad();
      l.remove_prefix(5);
      auto sp = l.find(' ');
      if (sp == std::string_view::npos) return bad();
      auto start = decimal(l.substr(0, sp)), end = decimal(l.substr(sp + 1));
      if (!start || !end || *start >= *end || *end > r.size) return bad();
      // A start above the previous end rules out both overlapping and touching spans, so only the
      // joined form is accepted.
      if (!r.done.empty() && *start <= r.done.back().end) return bad();
      r.done.push_back({*start, *end});
    }
  }
  // A text that stops before the validator line is refused here, and so is an empty text, which
  // leaves line at 0.
  if (line < 3) return fail(Error("range record: incomplete"));
  return r;
}

}  // namespace calvex::runtime
