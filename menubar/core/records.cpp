/*
 * Checks and parses text written by agent child processes. decodeOutput first rejects empty output
 * and bytes that are not well-formed UTF-8, then hands the text to the JSON record decoder, and it
 * is instantiated for the six record types. parseRFC3339 reads a strict internet date-time with
 * small cursor helpers that advance a shared position only on success. connectedSinceDate applies
 * that parser to a status's optional connection time.
 */
#include "menubar/core/records.h"

#include <chrono>

namespace calvex::menubar {

template <class T>
Result<T> decodeOutput(std::string_view out) {
  // These checks run before JSON decoding, so these inputs fail with their own messages rather
  // than a parse error.
  if (out.empty()) return fail(Error("empty output"));
  if (!validUtf8(out)) return fail(Error("output is not valid UTF-8"));
  return json::decode<T>(out);
}

// The template is defined only here, so each record type must be instantiated explicitly to be
// linkable.
template Result<AgentStatus> decodeOutput<AgentStatus>(std::string_view);
template Result<DiskStatus> decodeOutput<DiskStatus>(std::string_view);
template Result<ServiceStatus> decodeOutput<ServiceStatus>(std::string_view);
template Result<NodeCatalog> decodeOutput<NodeCatalog>(std::string_view);
template Result<AccountInfo> decodeOutput<AccountInfo>(std::string_view);
template Result<PollAnswer> decodeOutput<PollAnswer>(std::string_view);

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 fall outside every range and fail at once, since they only start
    // overlong two-byte forms. For example, "\xc0\xaf" is rejected.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails, as in "\xe2\x82".
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong three- and four-byte forms and surrogates are rejected after decoding. For example,
    // "\xed\xa0\x80" builds 0xD800, and "\xf4\x90\x80\x80" builds 0x110000, which is above
    // 0x10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Fails without moving pos or writing out, so the caller's cursor stays put on a miss.
  if (s.size() - pos < n) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char a, char b = 0) {
  // b == 0 means there is no alternative character, so NUL can never be accepted as the second
  // choice.
  if (pos >= s.size() || (s[pos] != a && (b == 0 || s[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<WallTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d) || !expect(s, p, 'T', 't') || !digits(s, p, 2, h) || !expect(s, p, ':') ||
      !digits(s, p, 2, mi) || !expect(s, p, ':') || !digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  // ok() rejects days that do not exist, such as 2026-02-29. Seconds above 59 are refused, so leap
  // second 60 does not parse.
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

  nanoseconds frac{0};
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    int64_t ns = 0;
    int kept = 0;
    // Only the first nine digits are kept and the rest are skipped. For example, ".1234567891234"
    // gives 123456789 ns.
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (kept < 9) {
        ns = ns * 10 + (s[p] - '0');
        ++kept;
      }
      ++p;
    }
    if (p == start) return std::nullopt;
    // Pads the fraction to nanoseconds. For example, ".5" keeps 5, and eight multiplications by 10
    // give 500000000.
    for (; kept < 9; ++kept) ns *= 10;
    frac = nanoseconds(ns);
  }

  seconds offset{0};
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so "10:20:30+02:00" becomes 08:20:30 UTC and "-04:30" adds
    // 16200 s.
    offset = seconds(sign * (oh * 3600 + om * 60));
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;

  // Whole seconds first: a year far from now does not fit the clock's
  // nanoseconds and is refused rather than wrapped.
  seconds t = (sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - offset).time_since_epoch();
  // One second of margin keeps the fraction, which is always under a second, from pushing the sum
  // past the duration's maximum.
  constexpr seconds kLimit = duration_cast<seconds>(WallTime::duration::max()) - seconds(1);
  if (t > kLimit || t < -kLimit) return std::nullopt;
  return WallTime(duration_cast<WallTime::duration>(t) + duration_cast<WallTime::duration>(frac));
}

std::optional<WallTime> connectedSinceDate(const AgentStatus& s) {
  // An empty string counts as absent, the same as a missing value.
  if (!s.connectedSince || s.connectedSince->empty()) return std::nullopt;
  return parseRFC3339(*s.connectedSince);
}

}  // namespace calvex::menubar
