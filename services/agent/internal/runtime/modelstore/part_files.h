// File helpers shared by the single-stream and the ranged download: sizes,
// whole writes, hashing what is on disk, and deleting a download's partial
// files (".part", ".part.validator", ".part.ranges") together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/core/result.h"
#include "packages/crypto/sha256.h"

namespace calvex::runtime {

// A validator is a short quoted token or a date; anything longer or with
// control characters is not one we wrote.
inline constexpr size_t kMaxValidator = 1024;
bool plausibleValidator(std::string_view v);

// The size of the file at path; 0 when it does not exist or cannot be read.
int64_t fileSize(const std::string& path);

// Writes all of data at the file's end (write) or at offset (pwrite);
// errors name path.
Status writeAll(int fd, std::string_view data, const std::string& path);
Status writeAllAt(int fd, std::string_view data, int64_t offset, const std::string& path);

// Feeds the first n bytes of the file at path to h.
Status hashPrefix(const std::string& path, int64_t n, crypto::Sha256Hasher& h);

// The SHA-256 of the first n bytes of the file at path against want (hex,
// any case): "checksum mismatch for %s: got %s want %s" when they differ.
Status checkDigest(const std::string& name, const std::string& path, int64_t n, std::string_view want);

bool equalHex(std::string_view a, std::string_view b);

// The names beside a download's final path.
struct PartFiles {
  explicit PartFiles(const std::string& path);
  std::string part, validator, ranges;
};

// Deletes the .part and everything beside it that describes it.
void removePartFiles(const PartFiles& f);

}  // namespace calvex::runtime
