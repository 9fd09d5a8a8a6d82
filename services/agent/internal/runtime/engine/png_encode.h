// A minimal PNG encoder for solid-colour images.
#pragma once

#include <cstdint>
#include <string>

#include "packages/core/result.h"

namespace calvex::runtime {

// An 8-bit opaque image of width x height filled with one colour, as PNG
// bytes at the encoder's default compression.
Result<std::string> encodeSolidPNG(int width, int height, uint8_t r, uint8_t g, uint8_t b);

}  // namespace calvex::runtime
