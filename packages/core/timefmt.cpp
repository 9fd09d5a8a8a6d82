/*
 * Writes wall times as RFC 3339 text with a nanosecond fraction. It splits the nanosecond count
 * into whole seconds and a fraction by floor division, shifts the seconds by the zone offset, and
 * turns the day number into a calendar date. The local-zone forms ask localOffsetSeconds for the
 * offset at that instant, which is cached per thread, then share the fixed-offset writer.
 */
#include "packages/core/timefmt.h"

#include <cstdint>
#include <ctime>

namespace calvex {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Civil civilFromDays(int64_t z) {
  // Trace for z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, so d = 1, m = 1 and the year is
  // 1969 + 1, giving 1970-01-01. Months count from March here, which is why January and February
  // add one to the year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

void put2(std::string& out, unsigned v) {
  // Only the last two digits are written, so callers keep v below 100.
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero; this rounds down instead, so floorDiv(-1, 1000000000) is
  // -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

int localOffsetSeconds(WallTime t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = floorDiv(ns, 1000000000);
  // localtime_r takes a process-wide lock; a line per job would pay it every
  // time, so the offset of the last second asked for is kept per thread.
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local int cachedOffset = 0;
  if (sec != cachedSec) {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    // When localtime_r fails, the offset is taken as 0, and that 0 is cached for the second too.
    cachedOffset = localtime_r(&tt, &tm) ? static_cast<int>(tm.tm_gmtoff) : 0;
    cachedSec = sec;
  }
  return cachedOffset;
}

void appendRFC3339Nano(std::string& out, WallTime t, int offsetSeconds) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = floorDiv(ns, 1000000000);
  // With ns = -1 this gives sec = -1 and frac = 999999999, which is written
  // 1969-12-31T23:59:59.999999999Z.
  auto frac = static_cast<uint64_t>(ns - sec * 1000000000);
  int64_t local = sec + offsetSeconds;
  int64_t days = floorDiv(local, 86400);
  auto secOfDay = static_cast<unsigned>(local - days * 86400);
  Civil c = civilFromDays(days);
  // Years beyond four digits are not valid RFC 3339; they are written as they
  // are rather than wrapped.
  if (c.year >= 0 && c.year <= 9999) {
    auto y = static_cast<unsigned>(c.year);
    put2(out, y / 100);
    put2(out, y % 100);
  } else {
    out += fmt::format("{}", c.year);
  }
  out.push_back('-');
  put2(out, c.month);
  out.push_back('-');
  put2(out, c.day);
  out.push_back('T');
  put2(out, secOfDay / 3600);
  out.push_back(':');
  put2(out, secOfDay / 60 % 60);
  out.push_back(':');
  put2(out, secOfDay % 60);
  if (frac != 0) {
    char digits[9];
    // Fills nine digits, leading zeros included, then drops trailing zeros: 120000000 becomes
    // "12".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  // An offset of -19800 seconds gives -330 minutes, written "-05:30".
  int off = offsetSeconds / 60;  // minutes; seconds of historical offsets are dropped
  if (off < 0) {
    out.push_back('-');
    off = -off;
  } else {
    out.push_back('+');
  }
  put2(out, static_cast<unsigned>(off / 60));
  out.push_back(':');
  put2(out, static_cast<unsigned>(off % 60));
}

void appendRFC3339Nano(std::string& out, WallTime t) {
  appendRFC3339Nano(out, t, localOffsetSeconds(t));
}

std::string formatRFC3339Nano(WallTime t, int offsetSeconds) {
  std::string s;
  // Room for the longest four-digit-year form: 35 characters with nine fraction digits and a
  // "+hh:mm" offset.
  s.reserve(36);
  appendRFC3339Nano(s, t, offsetSeconds);
  return s;
}

std::string formatRFC3339Nano(WallTime t) {
  std::string s;
  s.reserve(36);
  appendRFC3339Nano(s, t);
  return s;
}

}  // namespace calvex
