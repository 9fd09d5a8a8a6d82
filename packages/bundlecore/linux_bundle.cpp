/*
 * Implements the Linux bundle format: finding the install root from the agent's path, unpacking
 * .tar.gz update archives, picking the bundle directory inside an unpacked archive, and reading
 * the version, feed address and key from the JSON manifest. Each method works only from the bundle
 * path it is given and keeps no state between calls. readEntry decodes the whole manifest on every
 * call and returns just the requested field. Both linuxBundleRoot and findBundle test for the
 * manifest with lstat, so a symbolic link named calvex-bundle.json does not make a directory count
 * as a bundle.
 */
#include "packages/bundlecore/linux_bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "packages/archive/extract.h"
#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/core/text.h"

namespace calvex::bundleupdate {

namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a link to a regular file reports false here, as does a missing
// path or a directory.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Example: "/opt/x/bin/calvex" gives bin "/opt/x/bin" and root "/opt/x"; "/bin/calvex" has its
// second slash at index 0 and so gives root "/". Only the parent directory's name must be "bin";
// the executable's own name is not checked.
std::optional<std::string> linuxBundleRoot(const std::string& exe) {
  std::string p = cleanPath(exe);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string bin = p.substr(0, slash);
  size_t up = bin.rfind('/');
  if (up == std::string::npos || bin.substr(up + 1) != "bin") return std::nullopt;
  std::string root = up == 0 ? "/" : bin.substr(0, up);
  if (!isRegularFile(joinPath(root, kBundleManifestFile))) return std::nullopt;
  return root;
}

Status LinuxFormat::unpack(const Context& ctx, const std::string& archive,
                           const std::string& dest) const {
  // A context already cancelled or past its deadline returns its error before any extraction
  // starts.
  if (ctx.done()) return fail(ctx.err());
  archive::ExtractOptions opts;
  // Links are kept only when they stay inside dest, and flushing makes the unpacked files durable
  // before the later exchange.
  opts.allowInternalSymlinks = true;
  opts.flush = true;
  if (auto st = archive::extractTarGz(archive, dest, opts); !st)
    return fail(st.error().wrap("tar.gz extract"));
  return ok();
}

Result<std::string> LinuxFormat::findBundle(const std::string& dir) const {
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code overload does not throw: a missing or unreadable dir simply yields no entries
  // and ends in kErrNoBundleInArchive.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory is skipped rather than taken
    // as a bundle.
    if (entry.symlink_status(sec).type() != fs::file_type::directory) continue;
    if (isRegularFile(joinPath(entry.path().string(), kBundleManifestFile))) {
      names.push_back(entry.path().filename().string());
    }
  }
  if (names.empty()) return fail(Error(std::string(kErrNoBundleInArchive)));
  // min_element takes the smallest name, which is the "first in name order" rule: with "b" and "a"
  // both holding a manifest, "a" wins.
  return joinPath(dir, *std::min_element(names.begin(), names.end()));
}

std::vector<std::string> LinuxFormat::requiredPaths(const std::string& bundle) const {
  return {agentPath(bundle), joinPath(bundle, kBundleGUIPath), infoPath(bundle)};
}

std::string LinuxFormat::agentPath(const std::string& bundle) const {
  return joinPath(bundle, kBundleAgentPath);
}

std::string LinuxFormat::infoPath(const std::string& bundle) const {
  return joinPath(bundle, kBundleManifestFile);
}

Result<std::string> LinuxFormat::readEntry(const Context&, const std::string& bundle,
                                           std::string_view entry) const {
  std::string path = infoPath(bundle);
  // The size cap makes an oversized manifest fail here instead of being read whole.
  auto text = readFileLimited(path, kBundleManifestMaxBytes);
  if (!text) return fail(text.error());
  auto m = json::decode<BundleManifest>(*text);
  if (!m) return fail(m.error().wrap(path));
  std::string value;
  if (entry == versionEntry())
    value = m->Version;
  else if (entry == feedEntry())
    value = m->FeedURL;
  else if (entry == keyEntry())
    value = m->PublicKey;
  else
    return fail(errorf("{}: no entry {:?}", path, std::string(entry)));
  // Every value is trimmed, so surrounding whitespace in the JSON string never reaches the caller.
  return std::string(trimSpace(value));
}

}  // namespace calvex::bundleupdate
