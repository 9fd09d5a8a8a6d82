/*
 * Compares release versions by turning each text into a list of numeric parts and comparing the
 * lists part by part, with the shorter list padded by zeros. isVersionToken is a separate,
 * stricter check of the text's form and does not feed the comparison.
 */
#include "packages/core/version.h"

#include <cstdint>
#include <vector>

namespace calvex {

namespace {

// A part larger than any real version number is held at this value rather
// than overflowing; two such parts compare equal.
constexpr uint64_t kPartCap = uint64_t(1) << 62;

uint64_t partValue(std::string_view piece) {
  // An empty part, as between the dots of "1..2", reads as 0.
  if (piece.empty()) return 0;
  uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;  // not a number: counts as 0
    if (v < kPartCap) v = v * 10 + uint64_t(c - '0');
  }
  return v < kPartCap ? v : kPartCap;
}

// "v1.2.3-rc1" gives [1, 2, 3]. An empty text gives [0], and a trailing dot adds a 0 part.
std::vector<uint64_t> numParts(std::string_view v) {
  v = withoutLeadingV(v);
  if (auto cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<uint64_t> parts;
  while (true) {
    auto dot = v.find('.');
    parts.push_back(partValue(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::string_view withoutLeadingV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = numParts(a);
  auto pb = numParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    uint64_t x = i < pa.size() ? pa[i] : 0;
    uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool isVersionToken(std::string_view v) {
  v = withoutLeadingV(v);
  auto cut = v.find_first_of("-+");
  std::string_view core = v.substr(0, cut);
  // Refuses an empty core and a leading or trailing dot here, and doubled dots in the loop. So
  // "1..2" and "1.2." fail while "v1.2.3-rc.1" passes.
  if (core.empty() || core.front() == '.' || core.back() == '.') return false;
  char prev = 0;
  for (char c : core) {
    if (c == '.' && prev == '.') return false;
    if (c != '.' && (c < '0' || c > '9')) return false;
    prev = c;
  }
  if (cut == std::string_view::npos) return true;
  std::string_view suffix = v.substr(cut + 1);
  // A "-" or "+" with nothing after it is refused, as is a suffix longer than 64 characters.
  if (suffix.empty() || suffix.size() > 64) return false;
  for (char c : suffix) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
              c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace calvex
