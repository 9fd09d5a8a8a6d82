// Bytes from the operating system's cryptographic random source.
#pragma once

#include <string>

#include "packages/core/result.h"

namespace calvex::crypto {

Result<std::string> randomBytes(size_t n);

}  // namespace calvex::crypto
