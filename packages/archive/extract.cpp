#include "packages/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "packages/core/files.h"
#include "packages/core/jsonstr.h"
#include "packages/core/pathutil.h"

namespace calvex::archive {

namespace {

// Reads and writes go in pieces of this size.
constexpr size_t kBlockSize = 64 << 10;
// A chain of symbolic links longer than this counts as leading outside.
constexpr int kMaxLinkHops = 40;

std::string quoted(std::string_view s) {
  std::string out;
  appendJSONString(out, s, false);
  return out;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

Error illegalPath(std::string_view raw) {
  return Error(kErrIllegalPath, "extract: illegal path " + quoted(raw));
}
Error linkNotAllowed(std::string_view raw) {
  return Error(kErrLinkNotAllowed, "extract: links not allowed (" + quoted(raw) + ")");
}
Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return errorf("extract: {}", text ? text : "unreadable archive");
}

// The components of a cleaned relative name.
std::vector<std::string> split(std::string_view clean) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    if (j > i) out.emplace_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joinParts(const std::vector<std::string>& parts, size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) s.push_back('/');
    s += parts[k];
  }
  return s;
}

// A cleaned name that stays inside the destination.
bool inside(std::string_view clean) {
  return clean != "." && !clean.starts_with("..") && !clean.starts_with("/");
}

class Extractor {
 public:
  Extractor(int root, std::string destDir, const ExtractOptions& opts)
      : root_(root), destDir_(std::move(destDir)), opts_(opts) {}

  Status entry(struct archive* a, struct archive_entry* e) {
    const char* rawName = archive_entry_pathname(e);
    std::string raw = rawName ? rawName : "";
    std::string clean = cleanPath(raw);
    if (!inside(clean)) return fail(illegalPath(raw));
    auto parts = split(clean);

    // libarchive shows a hard link as an entry of any type with a link target.
    if (archive_entry_hardlink(e) != nullptr) return fail(linkNotAllowed(raw));
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        return writeFile(a, e, raw, parts);
      case AE_IFDIR: {
        auto dir = walk(raw, parts, parts.size(), true);
        if (!dir) return fail(dir.error());
        return ok();
      }
      case AE_IFLNK:
        if (!opts_.allowInternalSymlinks) return fail(linkNotAllowed(raw));
        return writeSymlink(e, raw, clean, parts);
      default:
        return ok();  // devices, FIFOs, sockets: not part of a bundle
    }
  }

  // Checks the links kept against the finished tree and flushes the
  // directories written to.
  Status finish() {
    for (const auto& [path, raw] : links_) {
      struct stat st {};
      if (::fstatat(root_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
      if (!resolvesInside(path)) return fail(linkNotAllowed(raw));
    }
    if (!opts_.flush) return ok();
    for (const auto& dir : dirty_) {
      auto parts = split(dir);
      auto fd = walk(dir, parts, parts.size(), false);
      if (!fd) return fail(fd.error());
      if (::fsync(fd->get()) != 0) return fail(errnoError(errno, "extract: sync " + shown(dir)));
    }
    return ok();
  }

 private:
  std::string shown(std::string_view rel) const { return rel.empty() ? destDir_ : destDir_ + "/" + std::string(rel); }

  // Opens the directory made of the first n parts, one component at a time
  // and never through a symbolic link; with create, missing ones are made
  // (0755). A link or a file in the way makes the entry's name illegal.
  Result<Fd> walk(std::string_view raw, const std::vector<std::string>& parts, size_t n, bool create) {
    Fd cur(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) return fail(errnoError(errno, "extract: dup"));
    for (size_t k = 0; k < n; ++k) {
      const char* name = parts[k].c_str();
      int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int fd = ::openat(cur.get(), name, flags);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(cur.get(), name, 0755) != 0 && errno != EEXIST) {
          return fail(errnoError(errno, "extract: mkdir " + shown(joinParts(parts, k + 1))));
        }
        dirty_.insert(joinParts(parts, k));
        fd = ::openat(cur.get(), name, flags);
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(illegalPath(raw));
        return fail(errnoError(errno, "extract: open " + shown(joinParts(parts, k + 1))));
      }
      cur = Fd(fd);
    }
    return cur;
  }

  // Removes whatever sits at name in dir (not a directory), so that what
  // comes next is made afresh rather than written through a link.
  Status clear(int dir, const std::string& name, std::string_view raw) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return ok();
    if (errno == EISDIR || errno == EPERM) return fail(illegalPath(raw));
    return fail(errnoError(errno, "extract: remove " + quoted(raw)));
  }

  Status writeFile(struct archive* a, struct archive_entry* e, std::string_view raw,
                   const std::vector<std::string>& parts) {
    const int64_t max = opts_.maxFileBytes;
    auto tooBig = [&] { return errorf("extract: {} is larger than {} bytes", quoted(raw), max); };
    int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (declared > max) return fail(tooBig());

    auto dir = walk(raw, parts, parts.size() - 1, true);
    if (!dir) return fail(dir.error());
    const std::string& base = parts.back();
    CALVEX_TRY(clear(dir->get(), base, raw));
    auto mode = static_cast<mode_t>(archive_entry_perm(e) & 0777);
    Fd f(::openat(dir->get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (f.get() < 0) return fail(errnoError(errno, "extract: create " + shown(joinParts(parts, parts.size()))));
    dirty_.insert(joinParts(parts, parts.size() - 1));
    auto writeErr = [&](const char* step) {
      return errnoError(errno, fmt::format("extract: {} {}", step, shown(joinParts(parts, parts.size()))));
    };

    // Blocks come with their offset: a sparse entry leaves holes.
    int64_t end = 0;
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t off = 0;
      int r = archive_read_data_block(a, &buf, &size, &off);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return fail(archiveError(a));
      if (off < 0 || off > max || static_cast<uint64_t>(size) > static_cast<uint64_t>(max - off)) {
        return fail(tooBig());
      }
      const char* p = static_cast<const char*>(buf);
      size_t done = 0;
      while (done < size) {
        ssize_t n = ::pwrite(f.get(), p + done, std::min(size - done, kBlockSize),
                             static_cast<off_t>(off) + static_cast<off_t>(done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(writeErr("write"));
        }
        done += static_cast<size_t>(n);
      }
      end = std::max(end, off + static_cast<int64_t>(size));
    }
    // A trailing hole of a sparse entry is only in the declared size.
    if (declared > end && ::ftruncate(f.get(), static_cast<off_t>(declared)) != 0) return fail(writeErr("extend"));
    if (opts_.flush && ::fsync(f.get()) != 0) return fail(writeErr("sync"));
    if (::close(f.release()) != 0) return fail(writeErr("close"));
    return ok();
  }

  Status writeSymlink(struct archive_entry* e, std::string_view raw, const std::string& clean,
                      const std::vector<std::string>& parts) {
    const char* t = archive_entry_symlink(e);
    std::string target = t ? t : "";
    if (target.empty() || isAbsPath(target)) return fail(linkNotAllowed(raw));
    std::string linkDir = joinParts(parts, parts.size() - 1);
    // The destination itself (".") is a fine target; above it is not.
    std::string resolved = cleanPath(linkDir.empty() ? target : linkDir + "/" + target);
    if (resolved != "." && !inside(resolved)) return fail(linkNotAllowed(raw));

    auto dir = walk(raw, parts, parts.size() - 1, true);
    if (!dir) return fail(dir.error());
    const std::string& base = parts.back();
    CALVEX_TRY(clear(dir->get(), base, raw));
    if (::symlinkat(target.c_str(), dir->get(), base.c_str()) != 0) {
      return fail(errnoError(errno, "extract: symlink " + shown(clean)));
    }
    dirty_.insert(linkDir);
    links_.emplace_back(clean, std::string(raw));
    return ok();
  }

  // Follows the link at path through the finished tree the way the system
  // would, and says whether it stays inside the destination at every step.
  // (Lexically inside is not enough: "d" -> "." makes "d/../x" point above.)
  bool resolvesInside(const std::string& path) const {
    std::vector<std::string> at;  // resolved components: real directories, or names that do not exist
    auto left = split(path);
    std::deque<std::string> todo(left.begin(), left.end());
    int hops = 0;
    while (!todo.empty()) {
      std::string c = std::move(todo.front());
      todo.pop_front();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      at.push_back(std::move(c));
      std::string rel = joinParts(at, at.size());
      struct stat st {};
      if (::fstatat(root_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
      if (++hops > kMaxLinkHops) return false;
      char buf[4096];
      ssize_t n = ::readlinkat(root_, rel.c_str(), buf, sizeof buf);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] == '/') return false;
      at.pop_back();
      auto more = split(std::string_view(buf, static_cast<size_t>(n)));
      todo.insert(todo.begin(), more.begin(), more.end());
    }
    return true;
  }

  int root_;
  std::string destDir_;
  const ExtractOptions& opts_;
  std::set<std::string> dirty_;  // directories (relative; "" is the root) that got new names
  std::vector<std::pair<std::string, std::string>> links_;  // cleaned path, raw name
};

Status extract(struct archive* a, const std::string& destDir, const ExtractOptions& opts) {
  // One filter besides "none": gzip. Anything else is not a bundle.
  if (archive_filter_count(a) != 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return fail(Error("extract: not a gzip-compressed archive"));
  }
  CALVEX_TRY(makeDirs(destDir, 0755));
  Fd root(::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(errnoError(errno, "extract: open " + destDir));
  Extractor x(root.get(), destDir, opts);
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archiveError(a));
    CALVEX_TRY(x.entry(a, e));
  }
  return x.finish();
}

ArchivePtr newReader() {
  ArchivePtr a(archive_read_new());
  if (a) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

}  // namespace

Status extractTarGz(const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts) {
  Fd f(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0) return fail(errnoError(errno, "extract: open " + archivePath));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(errnoError(errno, "extract: stat " + archivePath));
  if (!S_ISREG(st.st_mode)) return fail(errorf("extract: open {}: not a regular file", archivePath));
  ArchivePtr a = newReader();
  if (!a) return fail(Error("extract: out of memory"));
  if (archive_read_open_fd(a.get(), f.get(), kBlockSize) != ARCHIVE_OK) return fail(archiveError(a.get()));
  return extract(a.get(), destDir, opts);
}

Status extractTarGzMemory(std::string_view bytes, const std::string& destDir, const ExtractOptions& opts) {
  ArchivePtr a = newReader();
  if (!a) return fail(Error("extract: out of memory"));
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(archiveError(a.get()));
  }
  return extract(a.get(), destDir, opts);
}

}  // namespace calvex::archive
