// Unpacking gzip-compressed tar archives from outside (engine bundles, app
// bundles) into a directory, safely.
//
// Every entry name is cleaned lexically; a name that cleans to ".", or
// begins with ".." or "/", ends the extraction with kErrIllegalPath. Regular
// files are written with their permission bits (masked to 0777; the umask
// applies) and directories with 0755, parents created as 0755. Hard links are
// always refused and symbolic links unless the options allow links that stay
// inside; every other entry type (devices, FIFOs, ...) is skipped.
//
// Nothing is ever written outside destDir: names are walked one directory at
// a time without following symbolic links (neither those an earlier entry
// made nor any already in destDir), and a file replaces whatever was at its
// name instead of writing through it. A failed extraction leaves what was
// written so far; the caller removes destDir.
//
// The functions block for the whole extraction; they are safe to call from
// several threads on different destinations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/core/error.h"
#include "packages/core/result.h"

namespace calvex::archive {

struct ExtractOptions {
  int64_t maxFileBytes = int64_t(2) << 30;  // a larger regular file fails the extraction
  // Symbolic links are refused unless set; then a link is kept only when its
  // target, taken relative to the link's own directory, stays inside the
  // destination (absolute targets refused). Hard links are always refused.
  bool allowInternalSymlinks = false;
  bool flush = true;  // fsync every written file and directory before returning
};

inline const ErrorKind kErrIllegalPath{"extract: illegal path"};
inline const ErrorKind kErrLinkNotAllowed{"extract: links not allowed"};

// gzip-compressed tar only (no other filters or formats).
Status extractTarGz(const std::string& archivePath, const std::string& destDir,
                    const ExtractOptions& opts = {});
Status extractTarGzMemory(std::string_view bytes, const std::string& destDir,
                          const ExtractOptions& opts = {});

}  // namespace calvex::archive
