// Linux: the atomic exchange is renameat2 with RENAME_EXCHANGE.
#if defined(__linux__)

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "packages/bundlecore/swapper.h"

namespace calvex::bundleupdate {

Status exchangePaths(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return fail(errnoError(errno, fmt::format("exchange {} and {}", a, b)));
  }
  return ok();
}

}  // namespace calvex::bundleupdate

#endif
