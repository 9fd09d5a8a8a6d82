// The configured-duration syntax: one or more decimal numbers, each with a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as "90s", "1.5h" or
// "1h30m"; an optional leading sign; "0" alone means zero. formatDuration
// writes the same syntax back ("1h30m0s", "1.5ms", "0s").
#pragma once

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

}  // namespace calvex
