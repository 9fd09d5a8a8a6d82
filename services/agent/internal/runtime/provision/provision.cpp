#include "services/agent/internal/runtime/provision/provision.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "packages/archive/extract.h"
#include "packages/core/files.h"
#include "packages/crypto/sha256.h"
#include "services/agent/internal/platform/sysinfo.h"
#include "services/agent/internal/runtime/provision/engine_dir.h"
#include "services/agent/internal/update/manifest.h"
#include "services/agent/internal/update/version.h"

namespace calvex::runtime {

namespace {

constexpr std::string_view kWrap = "engine provision";
constexpr int64_t kMB = 1 << 20;

Failure wrapped(const Error& e) { return fail(e.wrap(kWrap)); }

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p.push_back('/');
  p.append(name);
  return p;
}

// Removes a path (a file or a whole directory) when the scope ends, unless
// released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

void report(const ProvisionProgress& p, std::string_view phase, int64_t doneMB, int64_t totalMB) {
  if (p) p(phase, doneMB, totalMB);
}

// A fresh ".extract-<pid>-*" directory in engineDir, which is made when it
// does not exist yet.
Result<std::string> makeExtractDir(const std::string& engineDir) {
  auto attempt = [&]() -> std::string {
    std::string tmpl = join(engineDir, fmt::format("{}{}-XXXXXX", kExtractPrefix, ::getpid()));
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  };
  std::string dir = attempt();
  if (dir.empty()) {
    CALVEX_TRY(makeDirs(engineDir, 0755));
    dir = attempt();
    if (dir.empty()) return fail(errnoError(errno, "create extraction directory in " + engineDir));
  }
  return dir;
}

}  // namespace

http::Options engineHTTPOptions() {
  http::Options o;
  o.compressed = false;
  return o;
}

EnginePlatform hostEnginePlatform() {
  return {std::string(platform::hostPlatform()), std::string(platform::hostArch())};
}

Result<std::string> downloadEngine(const Context& ctx, const http::Client& client, const std::string& url,
                                   std::string_view sha256, const std::string& tempDir,
                                   const ProvisionProgress& progress, int64_t maxBytes) {
  std::string path = join(tempDir, fmt::format("{}{}-XXXXXX{}", kDownloadPrefix, ::getpid(), kDownloadSuffix));
  int fd = ::mkstemps(path.data(), static_cast<int>(kDownloadSuffix.size()));
  if (fd < 0) return fail(errnoError(errno, "download: create temporary file in " + tempDir));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto drop = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return fail(std::move(e));
  };

  crypto::Sha256Hasher hash;
  int64_t got = 0;
  int64_t total = 0;
  int64_t shownMB = -1;
  auto onHead = [&](const http::Response& r) -> Status {
    if (r.status != 200) return fail(errorf("download: status {}", r.status));
    int64_t len = 0;
    std::string cl = r.header("Content-Length");
    if (!cl.empty() && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        cl.size() < 19) {
      len = std::stoll(cl);
    }
    total = len;
    report(progress, kProvisionDownloading, 0, total / kMB);
    return ok();
  };
  auto onBody = [&](std::string_view piece) -> Status {
    if (static_cast<int64_t>(piece.size()) > maxBytes - got) {
      return fail(errorf("download: bundle exceeds {} bytes", maxBytes));
    }
    got += static_cast<int64_t>(piece.size());
    hash.update(piece);
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError(errno, "download: write " + path));
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    if (got / kMB != shownMB) {
      shownMB = got / kMB;
      report(progress, kProvisionDownloading, shownMB, total / kMB);
    }
    return ok();
  };
  auto resp = client.Stream(ctx, http::Request::get(url), onHead, onBody);
  if (!resp) return drop(resp.error());
  // An answer with no body never reaches onBody's status check.
  if (resp->status != 200) return drop(errorf("download: status {}", resp->status));
  int r = ::close(fd);
  fd = -1;
  if (r != 0) return drop(errnoError(errno, "download: close " + path));
  if (hash.finishHex() != sha256) return drop(Error("download: sha256 mismatch"));
  return path;
}

Result<std::string> ProvisionEngine(const Context& ctx, const ProvisionOptions& o) {
  // The release key.
  if (o.publicKey.empty()) return wrapped(kErrNoReleaseKey);
  auto key = update::decodePublicKey(o.publicKey);
  if (!key) return wrapped(kErrInvalidReleaseKey);

  // The manifest, signed by that key.
  std::optional<http::Client> ownClient;
  if (!o.http) ownClient.emplace(engineHTTPOptions());
  http::Client& client = o.http ? *o.http : *ownClient;
  auto m = update::FetchManifest(ctx, client, o.manifestURL);
  if (!m) return wrapped(m.error());
  if (auto st = update::Verify(*key, *m); !st) return wrapped(st.error());

  // For this host: the os exactly, the architecture as a prefix ("amd64v3"
  // runs on amd64).
  if (m->OS != o.host.os || !m->Arch.starts_with(o.host.arch)) {
    return fail(errorf("engine provision: manifest is for {}/{}, host is {}/{}", m->OS, m->Arch, o.host.os,
                       o.host.arch));
  }
  // A digest that pins the content and names the directory.
  if (m->SHA256.empty()) return fail(Error("engine provision: manifest missing sha256"));
  if (!update::isSha256Hex(m->SHA256)) {
    return fail(Error("engine provision: manifest sha256 is not 64 lowercase hexadecimal digits"));
  }
  // Freshness: an older signed manifest served again does not take the
  // node back, unless the hub pins exactly that version.
  if (auto highest = highestEngineVersion(o.engineDir);
      highest && update::compareVersions(m->Version, *highest) < 0 && m->Version != o.pinnedVersion) {
    return fail(errorf("engine provision: manifest version {} is older than the installed {}", m->Version,
                       *highest));
  }

  const std::string name = engineVersionName(m->SHA256);
  const std::string versionDir = join(o.engineDir, name);
  const std::string program = join(versionDir, kEngineProgram);
  auto activate = [&]() -> Result<std::string> {
    std::string previous = currentEngine(o.engineDir);
    CALVEX_TRY(linkCurrent(o.engineDir, name));
    // A side record: the install stands even when it cannot be written.
    (void)recordEngineVersion(o.engineDir, m->Version);
    removeOldEngines(o.engineDir, {name, previous});
    // Another agent sharing the directory may have removed this version
    // meanwhile; the next attempt installs it again.
    if (!engineInstalled(join(o.engineDir, kEngineCurrent), m->SHA256)) {
      return fail(Error("engine provision: install: version removed while being linked"));
    }
    return program;
  };

  // Installed already: only the link changes.
  if (engineInstalled(versionDir, m->SHA256)) return activate();
  // A directory without its stamp is what a power cut or an older agent
  // left: it may hold truncated files.
  {
    std::error_code ec;
    std::filesystem::remove_all(versionDir, ec);
    if (ec) return wrapped(Error(fmt::format("remove incomplete {}: {}", versionDir, ec.message())));
  }

  // The bundle, hashed as it streams to disk.
  auto dctx = withTimeout(ctx, kBundleDownloadTimeout, *o.clock);
  auto bundle = downloadEngine(dctx.ctx, client, m->URL, m->SHA256, o.tempDir, o.progress);
  dctx.cancel();
  if (!bundle) return wrapped(bundle.error());
  RemoveOnExit dropBundle(*bundle);

  // Unpacked beside the versions, flushed, checked.
  auto extractDir = makeExtractDir(o.engineDir);
  if (!extractDir) return wrapped(extractDir.error());
  RemoveOnExit dropExtract(*extractDir);
  report(o.progress, kProvisionInstalling, 0, 0);
  if (auto st = archive::extractTarGz(*bundle, *extractDir); !st) return wrapped(st.error());
  std::string extracted = join(*extractDir, kEngineProgram);
  struct stat st {};
  if (::lstat(extracted.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(Error("engine provision: bundle has no llama-server"));
  }
  if (::chmod(extracted.c_str(), 0755) != 0) return wrapped(errnoError(errno, "chmod " + extracted));
  // The stamp goes last: a version directory without it is not trusted.
  if (auto s = writeEngineStamp(*extractDir, m->SHA256); !s) return wrapped(s.error());

  // Into place; another installer's finished copy of the same version
  // is as good.
  if (::rename(extractDir->c_str(), versionDir.c_str()) != 0) {
    int e = errno;
    if (!engineInstalled(versionDir, m->SHA256)) {
      return fail(errnoError(e, "rename " + *extractDir).wrap("engine provision: install"));
    }
  }
  if (auto s = syncDir(o.engineDir); !s) return wrapped(s.error());

  return activate();
}

}  // namespace calvex::runtime
