// Small text helpers for reading the output of system tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvex {

std::string_view trimSpace(std::string_view s);
// Lines without their "\n" (and a "\r" before it); the last one even when
// not ended by a newline.
std::vector<std::string_view> splitLines(std::string_view s);
// A whole decimal integer with an optional sign, fitting 64 bits; nothing
// else around it.
std::optional<int64_t> parseInt(std::string_view s);
// At most n characters (UTF-8 code points) of s, never splitting one.
std::string_view truncateChars(std::string_view s, size_t n);

}  // namespace calvex
