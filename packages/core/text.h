// Small text helpers: trimming, lines, whole integers, case-blind
// comparison, cutting at a character boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvex {

// s without leading and trailing white space: ASCII space, \t, \n, \v, \f,
// \r and the other Unicode White_Space characters in UTF-8 (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
// Lines without their "\n" (and a "\r" before it); the last one even when
// not ended by a newline.
std::vector<std::string_view> splitLines(std::string_view s);
// A whole decimal integer with an optional sign ("+" or "-"), fitting 64
// bits; nothing else around it (no spaces, no "_").
std::optional<int64_t> parseInt64(std::string_view s);
// A figure of 1 to maxDigits ASCII digits and nothing else (no sign, no
// spaces); maxDigits at most 18, so it never overflows.
std::optional<int64_t> parseDigits(std::string_view s, size_t maxDigits = 18);
// a and b are equal but for the case of ASCII letters.
bool equalFold(std::string_view a, std::string_view b);
// At most n characters (UTF-8 code points) of s, never splitting one.
std::string_view truncateChars(std::string_view s, size_t n);

}  // namespace calvex
