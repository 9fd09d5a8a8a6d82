/*
 * Implements the text helpers over std::string_view. Results that are views (trimmed text, lines,
 * a cut prefix) point into the caller's text and are valid only as long as that text lives. White
 * space is found by matching UTF-8 byte sequences at either end. Case folding touches ASCII
 * letters only. Both integer parsers refuse anything that is not a full match.
 */
#include "packages/core/text.h"

#include <algorithm>
#include <charconv>

namespace calvex {

namespace {

// Width of the white space character s starts with, 0 when it starts with
// none.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  // Bytes 9 through 13 are tab, line feed, vertical tab, form feed and carriage return.
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq); };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80")) {
    return 3;
  }
  if (s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;  // U+2000..U+200A
  }
  return 0;
}

// Width of the white space character s ends with, 0 when it ends with none.
size_t spaceAtBack(std::string_view s) {
  // Tries widths 1 to 3 from the end. A match counts only when spaceAtFront reads the whole w-byte
  // suffix as one character of exactly that width, so a shorter match inside the suffix is
  // ignored.
  for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
    if (spaceAtFront(s.substr(s.size() - w)) == w) return w;
  }
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Strips repeatedly at each end, so mixed runs of one-byte and multi-byte spaces all go. An
// all-space text gives an empty view.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

// An empty text gives no lines, and a final newline adds no empty line: "a\n\nb\n" gives "a", "",
// "b". A "\r" is also dropped from a last line that has no newline.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // std::from_chars takes a '-' but no '+', so the plus is stripped here. Without the following
  // check, "+-5" would parse as -5.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out-of-range values make from_chars fail. A p short of the end means trailing characters, as
  // in "12a". Both give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parseDigits(std::string_view s, size_t maxDigits) {
  // Eighteen digits stay below 2^63, so v * 10 cannot overflow. Leading zeros are accepted: "007"
  // gives 7.
  if (s.empty() || s.size() > std::min<size_t>(maxDigits, 18)) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Counts lead bytes and cuts just before the (n+1)th one. So "abcd" with n = 2 gives "ab", n = 0
// gives "", and text of n or fewer characters comes back whole.
std::string_view truncateChars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

}  // namespace calvex
