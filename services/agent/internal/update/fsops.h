// The file-system steps of installing and restoring a binary, each flushed
// to the device where it matters, so that a power cut leaves either the old
// or the new state on disk and never a half-written program.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::update {

// Writes data to path (created or truncated) with mode, then flushes it.
// The partial file is removed on failure.
Status writeFileSynced(const std::string& path, std::string_view data, mode_t mode);

// Copies src to dst (created or truncated) with mode, then flushes it. The
// partial copy is removed on failure.
Status copyFileSynced(const std::string& src, const std::string& dst, mode_t mode);

// Makes dst a second name of src, replacing nothing: a stale dst is removed
// first. Where the file system has no hard links, dst becomes a copy.
Status linkFile(const std::string& src, const std::string& dst);

// rename(2) as a Status.
Status renameFile(const std::string& from, const std::string& to);

// Removes path; a missing file is not an error.
Status removeFile(const std::string& path);

// Flushes the directory holding path, so that renames in it are on disk.
// File systems that cannot flush a directory count as done.
Status syncParentDir(const std::string& path);

// Copies src to tmp (a sibling of dst), flushes it and renames it over dst,
// then flushes the directory: readers see the old or the whole new file.
// tmp is removed on failure.
Status replaceFileWithCopy(const std::string& src, const std::string& dst, const std::string& tmp, mode_t mode);

}  // namespace calvex::update
