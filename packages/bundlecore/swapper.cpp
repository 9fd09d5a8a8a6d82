/*
 * Stages a downloaded bundle archive beside the installed bundle root, checks it, and swaps it in.
 * Stage creates the per-pid staging directory, records it in stagingDir_, and hands the checks to
 * stageIn: unpack, keep links inside the bundle, require the layout, match the declared and
 * agent-reported versions. Any failure removes the staging directory. Swap renames the staged
 * bundle to the retained name and then exchanges it with root, so root holds a bundle at every
 * step. A successful Swap or an Abort then clears staging. BundleLock and removeDeadStaging are
 * separate helpers the caller uses around these calls.
 */
#include "packages/bundlecore/swapper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "packages/core/pathutil.h"
#include "packages/core/text.h"

namespace calvex::bundleupdate {

namespace fs = std::filesystem;

namespace {

// For example "/opt/apps/calvex" gives "/opt/apps", "calvex" gives "." and "/calvex" gives "/".
std::string parentOf(const std::string& path) {
  std::string p = cleanPath(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  std::string p = cleanPath(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Extra flags are ORed into a read-only open, which is how flushDir adds O_DIRECTORY; O_NOFOLLOW
// makes the open fail when the last component is a symbolic link.
Status fsyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags);
  if (fd < 0) return fail(errnoError(errno, "open " + path));
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errnoError(err, "fsync " + path));
  return ok();
}

// Writes data to a new file at path with mode.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes this fail if the path already exists rather than write into an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(errnoError(errno, "create " + path));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write is retried, and a short write only drops the bytes written, so the loop
    // ends once every byte is out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(errnoError(err, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail(errnoError(errno, "close " + path));
  return ok();
}

// The pid a staging directory's name carries; nullopt for other names.
std::optional<pid_t> stagingPID(std::string_view name) {
  // ".calvex-update-staging-4242" gives 4242, while "-x" fails to parse; zero, negative, values
  // above INT32_MAX and a leading '+' are refused, so only one spelling of each pid is accepted.
  if (name.substr(0, kStagingPrefix.size()) != kStagingPrefix) return std::nullopt;
  auto v = parseInt64(name.substr(kStagingPrefix.size()));
  if (!v || *v <= 0 || *v > INT32_MAX || name.substr(kStagingPrefix.size()).front() == '+')
    return std::nullopt;
  return static_cast<pid_t>(*v);
}

// Every symbolic link under bundle must resolve inside it: unpacking keeps
// links inside the archive, but a link to a sibling of the bundle in the
// archive would point beside the installed bundle once it is moved in.
Status checkLinksInside(const std::string& bundle) {
  std::error_code ec;
  // The root is canonicalised so it compares against each link's resolved target in the same form.
  fs::path base = fs::canonical(bundle, ec);
  if (ec) return fail(errorf("resolve {}: {}", bundle, ec.message()));
  for (auto it = fs::recursive_directory_iterator(bundle, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // weakly_canonical resolves the link even when its final target does not exist, so a dangling
    // link is still judged by where it points.
    fs::path target = fs::weakly_canonical(it->path(), ec);
    if (ec) return fail(errorf("resolve {}: {}", it->path().string(), ec.message()));
    auto rel = target.lexically_relative(base);
    // An empty relative path, or one starting with "..", means the target is outside base; a link
    // to base itself gives "." and is accepted.
    if (rel.empty() || *rel.begin() == "..") {
      return fail(
          errorf("link {} leaves the bundle", it->path().lexically_relative(bundle).string()));
    }
  }
  // Constructing or advancing the iterator with ec set ends the loop, so a walk failure is
  // reported only here.
  if (ec) return fail(errorf("walk {}: {}", bundle, ec.message()));
  return ok();
}

}  // namespace

Status flushDir(const std::string& dir) { return fsyncPath(dir, O_DIRECTORY); }

Status flushTree(const std::string& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return fail(errorf("flush {}: {}", root, ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(errorf("flush {}: {}", root, ec.message()));
    // symlink_status does not follow links, so links, sockets and other special files are skipped
    // instead of flushing what they point to.
    auto st = it->symlink_status(ec);
    if (ec) return fail(errorf("flush {}: {}", it->path().string(), ec.message()));
    if (fs::is_regular_file(st)) {
      CALVEX_TRY(fsyncPath(it->path().string(), 0));
    } else if (fs::is_directory(st)) {
      CALVEX_TRY(flushDir(it->path().string()));
    }
  }
  if (ec) return fail(errorf("flush {}: {}", root, ec.message()));
  // The root directory is flushed last, after every entry beneath it.
  return flushDir(root);
}

Status execAgentSelfCheck(const Context& ctx, process::CommandRunner& runner, const Clock& clock,
                          const std::string& path, const std::string& version) {
  auto limited = withTimeout(ctx, kSelfCheckTimeout, clock);
  auto out = runner.run(limited.ctx, process::Command{.name = path, .args = {"version"}});
  // The timeout context is cancelled as soon as the run returns, whether or not it succeeded.
  limited.cancel();
  if (!out) return fail(out.error().wrap("staged agent self-check exec"));
  if (!out->status.success())
    return fail(Error(out->status.describe()).wrap("staged agent self-check exec"));
  std::string reported(trimSpace(out->out));
  // The whole output is the version: a version that merely contains the
  // release's ("0.12.1" holds "1") is another release.
  if (reported != version)
    return fail(errorf("staged agent reported {:?}, expected {:?}", reported, version));
  return ok();
}

int removeDeadStaging(const std::string& dir, const telemetry::Logger& log) {
  int removed = 0;
  std::error_code ec;
  // If dir cannot be opened, the iterator is empty with ec set and the function returns 0.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    auto pid = stagingPID(name);
    if (!pid) continue;
    // ESRCH only: a process of another user (EPERM) still lives.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rec;
    fs::remove_all(entry.path(), rec);
    if (rec) {
      log.warn("could not clean bundle-update staging dir",
               {{"dir", entry.path().string()}, {"err", rec.message()}});
      continue;
    }
    ++removed;
  }
  return removed;
}

Result<std::optional<BundleLock>> BundleLock::tryTake(const std::string& path) {
  // The lock file is created if missing; O_NOFOLLOW refuses a symbolic link at the path.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(errnoError(errno, "open " + path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // Contention is not an error: an empty optional tells the caller another holder has the lock.
    if (err == EWOULDBLOCK) return std::optional<BundleLock>();
    return fail(errnoError(err, "lock " + path));
  }
  return std::optional<BundleLock>(BundleLock(fd));
}

BundleLock::~BundleLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

BundleSwapper::BundleSwapper(SwapperOptions opts) : opts_(std::move(opts)) {
  // Normalising here means stagingPath and Swap derive the parent and ".previous" names from a
  // cleaned root.
  opts_.root = cleanPath(opts_.root);
}

std::string BundleSwapper::stagingPath() const {
  // Root "/opt/apps/calvex" with pid 4242 gives "/opt/apps/.calvex-update-staging-4242".
  return joinPath(parentOf(opts_.root), fmt::format("{}{}", kStagingPrefix, opts_.pid));
}

void BundleSwapper::cleanupStaging() {
  // The prefix check limits removal to directories named like staging, so a stray value in
  // stagingDir_ cannot delete an arbitrary tree.
  if (!stagingDir_.empty() && baseOf(stagingDir_).starts_with(kStagingPrefix)) {
    std::error_code ec;
    fs::remove_all(stagingDir_, ec);
    if (ec)
      opts_.log.warn("could not clean bundle-update staging dir",
                     {{"dir", stagingDir_}, {"err", ec.message()}});
  }
  stagingDir_.clear();
}

// The staged path is ignored; only the recorded staging directory is removed.
void BundleSwapper::Abort(const std::string&) { cleanupStaging(); }

Result<std::string> BundleSwapper::Stage(const Context& ctx, std::string_view archive,
                                         const std::string& version) {
  std::string dir = stagingPath();
  std::error_code ec;
  // Clears whatever an earlier attempt under the same pid left; a missing directory is not an
  // error.
  fs::remove_all(dir, ec);
  if (ec) return fail(errorf("remove old staging dir {}: {}", dir, ec.message()));
  if (::mkdir(dir.c_str(), 0755) != 0) return fail(errnoError(errno, "create staging dir " + dir));
  // Recorded before staging so cleanupStaging can remove a partial directory on any failure below.
  stagingDir_ = dir;
  auto staged = stageIn(ctx, archive, version);
  if (!staged) cleanupStaging();
  return staged;
}

Result<std::string> BundleSwapper::stageIn(const Context& ctx, std::string_view archive,
                                           const std::string& version) {
  const BundleFormat& f = *opts_.format;
  std::string archivePath = joinPath(stagingDir_, f.archiveFileName());
  CALVEX_TRY(writeNewFile(archivePath, archive, 0644));
  std::string extracted = joinPath(stagingDir_, kExtractedDir);
  CALVEX_TRY(f.unpack(ctx, archivePath, extracted));
  ::unlink(archivePath.c_str());

  auto bundle = f.findBundle(extracted);
  if (!bundle) return fail(bundle.error());
  if (auto st = checkLinksInside(*bundle); !st) return fail(st.error().wrap("staged bundle"));
  // Only existence is checked; stat follows links, so a required path that is a dangling link
  // fails here.
  for (const auto& p : f.requiredPaths(*bundle)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
      return fail(errnoError(errno, "stat " + p).wrap("staged bundle incomplete"));
  }
  // An old, genuinely signed archive announced under a newer version is
  // still the old release: the bundle and its agent must both say so.
  auto declared = f.readEntry(ctx, *bundle, f.versionEntry());
  if (!declared) return fail(declared.error().wrap("staged bundle version"));
  if (*declared != version) {
    return fail(errorf("staged bundle declares version {:?}, expected {:?}", *declared, version));
  }
  CALVEX_TRY(execAgentSelfCheck(ctx, *opts_.runner, *opts_.clock, f.agentPath(*bundle), version));
  // The result is a path inside the staging directory's extracted tree, which Swap takes as its
  // argument.
  return *bundle;
}

Result<std::string> BundleSwapper::Swap(const std::string& staged) {
  const std::string& root = opts_.root;
  // Root "/opt/apps/calvex" gives "/opt/apps/calvex.previous".
  const std::string previous = root + std::string(kPreviousSuffix);
  const std::string parent = parentOf(root);
  std::error_code ec;
  // Removing a missing path is not an error, so a first swap continues.
  fs::remove_all(previous, ec);
  if (ec) return fail(errorf("remove old retained bundle: {}", ec.message()));
  // The staged bundle goes beside the installed one under the retained name,
  // then one exchange swaps them: the bundle path never lacks a complete
  // bundle, and the old one lands at its retained name in the same step.
  if (::rename(staged.c_str(), previous.c_str()) != 0) {
    return fail(errnoError(errno, "rename " + staged).wrap("place staged bundle"));
  }
  if (auto st = exchangePaths(previous, root); !st) {
    // Nothing changed at the bundle path; hand the staged bundle back to
    // the staging directory, or drop it.
    if (::rename(previous.c_str(), staged.c_str()) != 0) fs::remove_all(previous, ec);
    return fail(st.error().wrap("exchange bundles"));
  }
  // Flushing the parent persists both renames. A failure is only logged because the exchange has
  // already happened.
  if (auto st = flushDir(parent); !st)
    opts_.log.warn("could not flush bundle directory", {{"err", st.error()}});
  // The staged bundle has already moved out, so this removes only the emptied staging tree.
  cleanupStaging();
  return previous;
}

}  // namespace calvex::bundleupdate
