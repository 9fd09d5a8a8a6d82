/*
 * POSIX file helpers that return errors as values: bounded whole-file reads, atomic replacement
 * through a sibling file, recursive directory creation and an existence check. Each failing system
 * call becomes an Error through errnoError, which names the operation and path. ENOENT keeps the
 * kErrNotFound identity, so a missing file stays recognisable through wrapping.
 */
#include "packages/core/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace calvex {

// Callers pass errno in by value, captured before any later call can change it.
Error errnoError(int err, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, std::strerror(err));
  if (err == ENOENT) return Error(kErrNotFound, std::move(text));
  return Error(std::move(text));
}

namespace {
// Closes its descriptor when the scope ends, so every early return in readFileLimited releases it;
// -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<std::string> readFileLimited(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Only regular
  // files are read; a FIFO or a device could block or never end.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return fail(errnoError(errno, "open " + path));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errnoError(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return fail(errorf("open {}: not a regular file", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "read " + path));
    }
    if (n == 0) break;
    // Checked before appending, so a file of exactly limit bytes is accepted and one more byte
    // fails the whole read.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return fail(errorf("read {}: file larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readFile(const std::string& path) {
  // Here 1 << 40 bytes means a 1 TiB cap.
  return readFileLimited(path, static_cast<size_t>(1) << 40);
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view suffix) {
  std::string tmp = path + std::string(suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError(errno, "create " + tmp));
  // bail saves errno first because close and unlink may overwrite it. It removes the partial
  // sibling so a failed write leaves nothing behind.
  auto bail = [&](const char* step) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errnoError(e, fmt::format("{} {}", step, tmp)));
  };
  // O_CREAT's mode is filtered by the umask and ignored for an existing file.
  if (::fchmod(fd, mode) != 0) return bail("chmod");
  size_t off = 0;
  // write may take fewer bytes than asked; off advances by what was written until all of data is
  // out, and EINTR retries.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bail("write");
    }
    off += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so it is on the device before path shows it.
  if (::fsync(fd) != 0) return bail("sync");
  // A failed close is handled apart from bail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError(e, "close " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError(e, "rename " + tmp));
  }
  return ok();
}

// Parents are created first by recursing on the part before the last slash; they get 0755 and only
// the last directory gets mode. slash > 0 stops at the root. An existing non-directory fails.
// EEXIST from mkdir counts as success.
Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(errorf("mkdir {}: not a directory", path));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    CALVEX_TRY(makeDirs(path.substr(0, slash), 0755));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(errnoError(errno, "mkdir " + path));
  }
  return ok();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace calvex
