/*
 * File helpers for the updater that leave either a complete, flushed file or none. writeFileSynced
 * and copyFileSynced both go through writeWith, which forces the mode, fsyncs and unlinks the
 * partial file on any failure. replaceFileWithCopy builds on this: copy to a temporary path,
 * rename over dst, then fsync the parent so the rename itself is durable. linkFile tries a hard
 * link and falls back to a synced copy when links are not possible.
 */
#include "services/agent/internal/update/fsops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "packages/core/error.h"

namespace calvex::update {

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    // write may accept only part of the buffer, so the offset advances by what it took: for 100
    // bytes, a write of 60 leaves the next call writing 40 from offset 60.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "write " + path));
    }
    off += static_cast<size_t>(n);
  }
  return ok();
}

// Opens path for writing with mode (the umask does not apply), runs fill,
// flushes and closes; removes the file when any step fails.
template <class Fill>
Status writeWith(const std::string& path, mode_t mode, Fill fill) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError(errno, "create " + path));
  Status st = ok();
  // The mode given to open is reduced by the umask and ignored when the file already exists, so
  // fchmod sets it exactly either way.
  if (::fchmod(fd, mode) != 0) st = fail(errnoError(errno, "chmod " + path));
  if (st) st = fill(fd);
  if (st && ::fsync(fd) != 0) st = fail(errnoError(errno, "sync " + path));
  // close always runs, but its error is reported only when no earlier step failed, so the first
  // failure is the one returned.
  if (::close(fd) != 0 && st) st = fail(errnoError(errno, "close " + path));
  if (!st) ::unlink(path.c_str());
  return st;
}

}  // namespace

Status writeFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  return writeWith(path, mode, [&](int fd) { return writeAll(fd, data, path); });
}

Status copyFileSynced(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errnoError(errno, "open " + src));
  Status st = writeWith(dst, mode, [&](int out) -> Status {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError(errno, "read " + src));
      }
      // read returning 0 is end of file, which ends the copy successfully.
      if (n == 0) return ok();
      CALVEX_TRY(writeAll(out, std::string_view(buf, static_cast<size_t>(n)), dst));
    }
  });
  ::close(in);
  return st;
}

Status linkFile(const std::string& src, const std::string& dst) {
  // link fails on an existing target, so any old dst is removed first; a missing dst is not an
  // error.
  CALVEX_TRY(removeFile(dst));
  if (::link(src.c_str(), dst.c_str()) == 0) return ok();
  int e = errno;
  // These errors mean the filesystem cannot link these paths (no link support, different devices,
  // too many links), so a copy is made instead, keeping the permission bits including setuid,
  // setgid and sticky.
  if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EMLINK || e == EXDEV) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) return fail(errnoError(errno, "stat " + src));
    return copyFileSynced(src, dst, st.st_mode & 07777);
  }
  return fail(errnoError(e, "link " + dst));
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errnoError(errno, "rename " + from));
  return ok();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "remove " + path));
  return ok();
}

Status syncParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  // Parent of the path: "app" gives ".", "/app" gives "/", "/opt/x/app" gives "/opt/x".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open " + dir));
  Status st = ok();
  // Some filesystems reject fsync on a directory with EINVAL or ENOTSUP; those are not treated as
  // failures.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) st = fail(errnoError(errno, "sync " + dir));
  ::close(fd);
  return st;
}

Status replaceFileWithCopy(const std::string& src, const std::string& dst, const std::string& tmp, mode_t mode) {
  CALVEX_TRY(copyFileSynced(src, tmp, mode));
  if (auto st = renameFile(tmp, dst); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return syncParentDir(dst);
}

}  // namespace calvex::update
