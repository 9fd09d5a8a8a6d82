/*
 * Implements the two sources. The file source opens the file once, records its size from fstat,
 * and reads with pread at explicit offsets, looping until the request is met or the file ends. The
 * memory source copies from the caller's bytes.
 */
#include "services/agent/internal/runtime/gguf/gguf_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace calvex::runtime {

Result<GGUFFileSource> GGUFFileSource::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, "stat " + path));
  }
  // A directory or device is rejected here rather than at the first read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errorf("open {}: not a regular file", path));
  }
  return GGUFFileSource(fd, static_cast<uint64_t>(st.st_size), path);
}

GGUFFileSource::GGUFFileSource(GGUFFileSource&& o) noexcept
    : fd_(o.fd_), size_(o.size_), path_(std::move(o.path_)), readCalls_(o.readCalls_) {
  // The moved-from source must not close the descriptor it handed over.
  o.fd_ = -1;
}

GGUFFileSource::~GGUFFileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> GGUFFileSource::readAt(uint64_t offset, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    uint64_t at = offset + got;
    // An offset beyond the off_t range ends the loop with a short count, which reads as the end of
    // the data.
    if (at > static_cast<uint64_t>(INT64_MAX)) break;
    ++readCalls_;
    ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "read " + path_));
    }
    // Zero bytes read means the end of the file: return what was gathered.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<size_t> GGUFMemorySource::readAt(uint64_t offset, char* out, size_t n) {
  // An offset at or past the end gives 0, the source's end-of-data signal.
  if (offset >= data_.size()) return size_t{0};
  size_t k = std::min<uint64_t>(n, data_.size() - offset);
  std::memcpy(out, data_.data() + offset, k);
  return k;
}

}  // namespace calvex::runtime
