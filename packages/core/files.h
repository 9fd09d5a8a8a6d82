// Small file helpers with errors as values.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "packages/core/result.h"

namespace calvex {

// Whole file contents. A missing file gives an error recognisable as
// kErrNotFound; anything but a regular file (a FIFO, a device) is an error
// without waiting on it.
Result<std::string> readFile(const std::string& path);
// Reads at most limit bytes; a longer file is an error.
Result<std::string> readFileLimited(const std::string& path, size_t limit);

// Replaces path atomically: writes a sibling "<path><suffix>", flushes it to
// the device, renames it over path. Readers see the old or the new contents,
// never a mix. The sibling is removed when any step fails.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view suffix = ".tmp");

// Creates the directory and its parents; the last one gets mode. An existing
// directory is left as it is.
Status makeDirs(const std::string& path, mode_t mode);

bool fileExists(const std::string& path);

}  // namespace calvex
