// The configured-duration syntax: one or more decimal numbers, each with a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as "90s", "1.5h" or
// "1h30m"; an optional leading sign; "0" alone means zero. formatDuration
// writes the same syntax back ("1h30m0s", "1.5ms", "0s").
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/core/result.h"

namespace calvex {

// Fails with `invalid duration "<s>"`, `missing unit in duration "<s>"` or
// `unknown unit "<u>" in duration "<s>"`, and on overflow of 64-bit
// nanoseconds.
Result<Duration> parseDuration(std::string_view s);

std::string formatDuration(Duration d);

// n counts of Unit (a count from outside, such as a hub's "heartbeat_ms"),
// held to [lo, hi] before it is converted, so that no count can overflow the
// conversion to nanoseconds.
template <class Unit>
Duration boundedDuration(int64_t n, Duration lo, Duration hi) {
  if (n >= std::chrono::duration_cast<Unit>(hi).count()) return hi;
  if (n <= std::chrono::duration_cast<Unit>(lo).count()) return lo;
  return std::clamp<Duration>(Unit(n), lo, hi);
}

}  // namespace calvex
