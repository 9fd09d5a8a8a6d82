/*
 * Keeps the engine directory's on-disk state consistent when an install is interrupted or several
 * agents share the directory. A version directory counts as installed only when its program is a
 * regular file and its stamp matches the full digest. The stamp is written atomically and the
 * directory flushed before anything relies on it. "current" is switched by renaming a fresh link
 * over it, so readers see either the old target or the new one. Pruning keeps whatever "current"
 * named when the prune began. Leftovers are matched to their owner through the process id embedded
 * in their names.
 */
#include "services/agent/internal/runtime/provision/engine_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "services/agent/internal/update/version.h"

namespace calvex::runtime {

namespace {

// A version's text is a few characters; a longer file is not ours.
constexpr size_t kMaxVersionFile = 256;

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p.push_back('/');
  p.append(name);
  return p;
}

// Only exactly 12 lowercase hex characters qualify, so "current", "highest_version", dot-prefixed
// leftovers and uppercase names are never pruned as versions.
bool isVersionName(std::string_view name) {
  if (name.size() != kEngineVersionNameLength) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether a process with this id exists (another user's counts).
bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The process id in a leftover's name "<prefix><pid>-<rest><suffix>".
std::optional<pid_t> leftoverPid(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // For example, ".extract-1234-a9Xk2Q" with prefix ".extract-" and no suffix leaves
  // "1234-a9Xk2Q", so dash is 4 and the pid is 1234.
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= name.size()) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // The digits must fill everything before the dash, so "12x-..." is rejected. Non-positive ids
  // are refused because kill with 0 or a negative id addresses process groups.
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A missing or unreadable directory yields an empty list, so callers just find nothing to do.
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

bool removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow links
  return !ec;
}

}  // namespace

std::string engineVersionName(std::string_view sha256) {
  return std::string(sha256.substr(0, kEngineVersionNameLength));
}

bool engineInstalled(const std::string& dir, std::string_view sha256) {
  struct stat st {};
  // stat follows symbolic links, so dir may itself be the "current" link.
  if (::stat(join(dir, kEngineProgram).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto stamp = readFileLimited(join(dir, kEngineStamp), 256);
  // The match must be exact, including the trailing newline that writeEngineStamp adds.
  return stamp && *stamp == std::string(sha256) + "\n";
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open " + dir));
  int r = ::fsync(fd);
  // errno is saved first because close may overwrite it.
  int e = errno;
  ::close(fd);
  if (r != 0) return fail(errnoError(e, "sync " + dir));
  return ok();
}

Status writeEngineStamp(const std::string& dir, std::string_view sha256) {
  // Flushing the directory makes the stamp's rename durable, not only its contents.
  CALVEX_TRY(writeFileAtomic(join(dir, kEngineStamp), std::string(sha256) + "\n", 0644));
  return syncDir(dir);
}

std::string currentEngine(const std::string& engineDir) {
  char buf[4096];
  ssize_t n = ::readlink(join(engineDir, kEngineCurrent).c_str(), buf, sizeof buf);
  // A result filling the whole buffer may be truncated, so it is treated like a missing link or a
  // non-link.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string target = cleanPath(std::string_view(buf, static_cast<size_t>(n)));
  auto slash = target.find_last_of('/');
  // For example, "/data/engines/0123abcd4567" gives "0123abcd4567".
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

Status linkCurrent(const std::string& engineDir, const std::string& name) {
  auto linkErr = [](const Error& e) { return fail(e.wrap("engine provision: link")); };
  std::string next = join(engineDir, kCurrentNext);
  // A link left by a crashed switch would make symlink fail with EEXIST.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) return linkErr(errnoError(errno, "remove " + next));
  // Relative, so the data directory can move with its engines.
  int r;
  do {
    r = ::symlink(name.c_str(), next.c_str());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return linkErr(errnoError(errno, "symlink " + next));
  // rename replaces "current" in one step.
  if (::rename(next.c_str(), join(engineDir, kEngineCurrent).c_str()) != 0) {
    int e = errno;
    ::unlink(next.c_str());
    return linkErr(errnoError(e, "rename " + next));
  }
  if (auto st = syncDir(engineDir); !st) return linkErr(st.error());
  return ok();
}

void removeOldEngines(const std::string& engineDir, const std::vector<std::string>& keep) {
  // Read once, before listing, so a concurrent switch can still lose its target.
  std::string active = currentEngine(engineDir);
  for (const auto& name : listDir(engineDir)) {
    if (!isVersionName(name) || name == active) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    removeAll(join(engineDir, name));
  }
}

std::optional<std::string> highestEngineVersion(const std::string& engineDir) {
  auto text = readFileLimited(join(engineDir, kEngineHighestVersion), kMaxVersionFile);
  if (!text) return std::nullopt;
  std::string v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  if (v.empty()) return std::nullopt;
  return v;
}

Status recordEngineVersion(const std::string& engineDir, std::string_view version) {
  auto highest = highestEngineVersion(engineDir);
  // An equal or older version writes nothing; a missing record always writes.
  if (highest && update::compareVersions(version, *highest) <= 0) return ok();
  return writeFileAtomic(join(engineDir, kEngineHighestVersion), std::string(version) + "\n", 0644);
}

std::vector<std::string> sweepEngineLeftovers(const std::string& engineDir, const std::string& tempDir) {
  std::vector<std::string> removed;
  const pid_t self = ::getpid();
  auto stale = [&](std::string_view name, std::string_view prefix, std::string_view suffix) {
    auto pid = leftoverPid(name, prefix, suffix);
    return pid && *pid != self && !processAlive(*pid);
  };
  for (const auto& name : listDir(engineDir)) {
    // ".current-next" is removed whatever its owner. Extraction directories carry no suffix.
    if (name == kCurrentNext || stale(name, kExtractPrefix, "")) {
      std::string p = join(engineDir, name);
      if (removeAll(p)) removed.push_back(p);
    }
  }
  for (const auto& name : listDir(tempDir)) {
    if (stale(name, kDownloadPrefix, kDownloadSuffix)) {
      std::string p = join(tempDir, name);
      // Downloads are plain files, so unlink suffices; a failed unlink is left out of the result.
      if (::unlink(p.c_str()) == 0) removed.push_back(p);
    }
  }
  return removed;
}

}  // namespace calvex::runtime
