// RFC 3339 time text with up to nanosecond precision, as log lines and the
// local control API write it: "2026-12-15T05:30:47.123456789+01:00". Trailing
// zeros of the fraction are dropped (with the point when nothing is left) and
// a zero offset is written "Z".
#pragma once

#include <string>

#include "packages/core/clock.h"

namespace calvex {

// In the process's local time zone.
std::string formatRFC3339Nano(WallTime t);
void appendRFC3339Nano(std::string& out, WallTime t);

// With a fixed offset east of UTC, in seconds.
std::string formatRFC3339Nano(WallTime t, int offsetSeconds);
void appendRFC3339Nano(std::string& out, WallTime t, int offsetSeconds);

// The local zone's offset east of UTC at t, in seconds.
int localOffsetSeconds(WallTime t);

}  // namespace calvex
