/*
 * Keeps each named secret as one file in a directory. pathOf turns a name into dir_/name.secret
 * after refusing names that could leave the directory, and Delete, Load and Save all go through
 * it. Save writes with writeFileAtomic and then syncs the directory. NewFileCredStore creates the
 * directory tree first.
 */
#include "services/agent/internal/platform/cred_store.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packages/core/files.h"

namespace calvex::platform {
namespace {

// Secrets are a few dozen bytes; anything past this is not one of ours.
constexpr size_t kMaxSecret = 1 << 20;

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing directory is accepted with whatever mode it has; 0700 applies only to directories
  // made here.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(errorf("mkdir {}: not a directory", path));
  }
  auto slash = path.find_last_of('/');
  // Parents are made first, recursively. The slash > 0 test stops at the root, so "/a" never tries
  // to make "".
  if (slash != std::string::npos && slash > 0) CALVEX_TRY(mkdirAll(path.substr(0, slash), mode));
  // EEXIST is tolerated for a directory made by someone else between the stat and the mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(errnoError(errno, "mkdir " + path));
  }
  return ok();
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<std::string> FileCredStore::pathOf(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(errorf("bad secret name {:?}", std::string(name)));
  }
  return dir_ + "/" + std::string(name) + ".secret";
}

Status FileCredStore::Delete(std::string_view name) {
  auto path = pathOf(name);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0) return fail(errnoError(errno, "remove " + *path));
  return ok();
}

Result<std::string> FileCredStore::Load(std::string_view name) {
  auto path = pathOf(name);
  if (!path) return fail(path.error());
  return readFileLimited(*path, kMaxSecret);
}

Status FileCredStore::Save(std::string_view name, std::string_view data) {
  auto path = pathOf(name);
  if (!path) return fail(path.error());
  mode_t mode = 0600;
  struct stat st {};
  // Only the permission and special bits are kept, so a 0640 file stays 0640 after it is replaced.
  if (::stat(path->c_str(), &st) == 0) mode = st.st_mode & 07777;
  CALVEX_TRY(writeFileAtomic(*path, data, mode, ".tmp"));
  syncDir(dir_);
  return ok();
}

Result<std::shared_ptr<FileCredStore>> NewFileCredStore(const std::string& dir) {
  if (auto st = mkdirAll(dir, 0700); !st) return fail(st.error().wrap("create cred dir"));
  return std::make_shared<FileCredStore>(dir);
}

}  // namespace calvex::platform
