// Standard Base64 (RFC 4648 alphabet with '+' and '/', '=' padding).
//
// Decoding is strict: the length must be a multiple of four, padding only at
// the end, no white space or other characters, and unused bits of the last
// character must be zero, so every accepted text is the one encoding of its
// bytes. Errors name the offending input byte.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::crypto {

std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

}  // namespace calvex::crypto
