/*
 * Parses and formats durations in the unit-suffixed syntax, using unsigned 64-bit nanosecond
 * arithmetic capped at 2^63 so overflow is caught instead of wrapping. parseDuration reads
 * number-unit pairs in a loop into a running total; formatDuration fills a buffer backwards from
 * its end, unit first, with fmtFrac and fmtInt.
 */
#include "packages/core/duration.h"

#include <cstdint>

namespace calvex {
namespace {

// 2^63 is one past the largest positive int64 and exactly the magnitude of the most negative, so
// sums may reach it but positive results must stay below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

Error invalid(std::string_view orig) {
  return errorf("time: invalid duration \"{}\"", orig);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // micro sign, Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(invalid(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying so v * 10 cannot wrap; the check after catches the added digit.
      if (v > kLimit / 10) return fail(invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return fail(invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored rather than overflowing.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // After overflow the remaining fraction digits are still consumed so the unit after them
        // is found, but they no longer change f.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalid(orig));
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return fail(errorf("time: missing unit in duration \"{}\"", orig));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return fail(errorf("time: unknown unit \"{}\" in duration \"{}\"", unitText, orig));
    }
    if (v > kLimit / unit) return fail(invalid(orig));
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail(invalid(orig));
    }
    total += v;
    if (total > kLimit) return fail(invalid(orig));
  }
  // Negating the unsigned total wraps to the two's-complement value, so a total of exactly 2^63
  // becomes the int64 minimum.
  if (neg) return Duration(static_cast<int64_t>(-total));  // -2^63 is representable
  if (total > kLimit - 1) return fail(invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v's last prec digits as a fraction into buf ending at w, without
// trailing zeros (and without the point when all are zero).
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    // Below a second the unit shrinks: 1.2ms, 3µs, 7ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // Example: 1234567ns is at least 1ms, so prec is 6: fmtFrac writes ".234567" and leaves 1 in
    // u, giving "1.234567ms".
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    // Example: 5400e9ns has an all-zero fraction, so no point is written; 5400 % 60 is 0 giving
    // "0s", 90 % 60 gives "30m", and the remaining 1 gives "1h30m0s".
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace calvex
