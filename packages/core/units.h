// Units of size. Sizes are counted in MB of 1048576 bytes everywhere (disk,
// VRAM, models, the hub's figures), with integer division.
#pragma once

#include <cstdint>

namespace calvex {

inline constexpr int64_t kMB = 1048576;

}  // namespace calvex
