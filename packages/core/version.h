// Release versions and their order.
//
// A version text is read as dotted decimal parts: one leading "v" dropped,
// everything from the first "-" or "+" ignored (pre-release and build
// suffixes), a part that is not a decimal number counting as 0, a missing
// part as 0. So 1.2 equals 1.2.0, 1.10.0 is newer than 1.9.9, 1.2.3-rc1
// equals 1.2.3 and v2 equals 2.0.0.
#pragma once

#include <string_view>

namespace calvex {

// -1 when a is older than b, 0 when they are equal, 1 when a is newer.
int compareVersions(std::string_view a, std::string_view b);

// The version without one leading "v" (as it appears in release file names).
std::string_view withoutLeadingV(std::string_view v);

// True for a version that may be put in a file name or URL: one optional
// leading "v", digits and dots (starting and ending with a digit), then an
// optional "-" or "+" suffix of letters, digits, dots, "-" and "+".
bool isVersionToken(std::string_view v);

}  // namespace calvex
