// A light check that bytes are a PNG image: the signature and a header chunk
// that parses (length, type, sizes, a valid depth and colour type
// combination, known methods, and its CRC). It reads only the first 33
// bytes; it does not decode the image.
#pragma once

#include <string_view>

#include "packages/core/result.h"

namespace calvex::runtime {

// The signature and the header chunk take this many bytes.
inline constexpr size_t kPNGHeadBytes = 33;

Status checkPNG(std::string_view bytes);

}  // namespace calvex::runtime
