/*
 * Implements the file helpers the single-stream and ranged downloads share: stat-based sizes,
 * write loops that go on until every byte is out, a SHA-256 over a file's first n bytes, and the
 * deletion of a download's partial files. No state is kept between calls. checkDigest is built on
 * hashPrefix and equalHex, and PartFiles derives all three sibling names from one final path.
 */
#include "services/agent/internal/runtime/modelstore/part_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "packages/process/unique_fd.h"
#include "services/agent/internal/runtime/modelstore/download.h"
#include "services/agent/internal/runtime/modelstore/range_record.h"

namespace calvex::runtime {
namespace {

constexpr size_t kHashBuffer = 1 << 20;

}  // namespace

bool plausibleValidator(std::string_view v) {
  // Empty strings, strings over kMaxValidator bytes, and any control byte (below 0x20, or DEL) are
  // rejected, so no line break can pass as part of a validator.
  if (v.empty() || v.size() > kMaxValidator) return false;
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  // A missing file and a failed stat both read as 0 bytes.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the loop drops what went out and sends the rest.
    // An interrupted call (EINTR) is repeated rather than reported.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status writeAllAt(int fd, std::string_view data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    // pwrite does not move the descriptor's offset, so the loop advances it after each write. For
    // example, 10 bytes at offset 100 written as 6 and then 4 land at 100 and 106.
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return ok();
}

Status hashPrefix(const std::string& path, int64_t n, crypto::Sha256Hasher& h) {
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errnoError(errno, "open " + path));
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(kHashBuffer);
  while (n > 0) {
    // Each read asks for one buffer or for the bytes still wanted, whichever is fewer. For n = 2.5
    // MiB that is 1, 1, then 0.5 MiB.
    ssize_t r = ::read(fd.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(n, kHashBuffer)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errnoError(errno, "read " + path));
    // An end of file before n bytes is an error, never a digest of fewer bytes.
    if (r == 0) return fail(errorf("read {}: file shorter than {} bytes", path, n));
    h.update(std::string_view(buf.data(), static_cast<size_t>(r)));
    n -= r;
  }
  return ok();
}

Status checkDigest(const std::string& name, const std::string& path, int64_t n, std::string_view want) {
  crypto::Sha256Hasher h;
  CALVEX_TRY(hashPrefix(path, n, h));
  std::string got = h.finishHex();
  if (!equalHex(got, want)) return fail(errorf("checksum mismatch for {}: got {} want {}", name, got, want));
  return ok();
}

bool equalHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII A to Z is folded to lower case, so hex digits match in either case while every
    // other character must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

PartFiles::PartFiles(const std::string& path)
    : part(path + std::string(kPartSuffix)),
      validator(part + std::string(kValidatorSuffix)),
      ranges(part + std::string(kRangesSuffix)) {}

void removePartFiles(const PartFiles& f) {
  // The .part first: a record without its .part is dropped on sight, but a
  // .part written in ranges without its record would pass for a prefix.
  ::unlink(f.part.c_str());
  ::unlink(f.ranges.c_str());
  ::unlink(f.validator.c_str());
}

}  // namespace calvex::runtime
