// macOS: the atomic exchange is renamex_np with RENAME_SWAP.
#if defined(__APPLE__)

#include <stdio.h>

#include <cerrno>

#include "packages/bundlecore/swapper.h"

namespace calvex::bundleupdate {

Status exchangePaths(const std::string& a, const std::string& b) {
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) {
    return fail(errnoError(errno, fmt::format("exchange {} and {}", a, b)));
  }
  return ok();
}

}  // namespace calvex::bundleupdate

#endif
