#include "services/agent/internal/runtime/modelstore/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "packages/core/files.h"
#include "packages/core/jsonstr.h"
#include "packages/core/pathutil.h"
#include "packages/core/units.h"

namespace calvex::runtime {
namespace {

struct Entry {
  std::string name;
  struct stat st;
};

// The regular files of dir (symbolic links followed), in name order; none
// when it cannot be read.
std::vector<Entry> regularFiles(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry en{name, {}};
    if (::stat(joinPath(dir, name).c_str(), &en.st) != 0 || !S_ISREG(en.st.st_mode)) continue;
    out.push_back(std::move(en));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

WallTime mtimeOf(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "remove " + path));
  return ok();
}

}  // namespace

std::string sanitizeID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '_';
  }
  return out;
}

Downloader::Downloader(std::string modelsDir, StoreOptions opts)
    : dir_(std::move(modelsDir)),
      opts_(std::move(opts)),
      http_([&] {
        http::Options o = downloadClientOptions(opts_.stallLimit, opts_.clock);
        o.caFile = opts_.caFile;
        return o;
      }()) {}

std::string Downloader::weightsPath(std::string_view name) const {
  return joinPath(dir_, std::string(name) + std::string(kModelExt));
}

std::string Downloader::pathFor(std::string_view id) const { return weightsPath(sanitizeID(id)); }

bool Downloader::have(std::string_view id) const { return fileExists(pathFor(id)); }

int64_t Downloader::sizeOf(std::string_view id) const {
  struct stat st {};
  if (::stat(pathFor(id).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::vector<std::string> Downloader::diskModels() const {
  const std::string projectorExt = std::string(kProjectorSuffix) + std::string(kModelExt);
  std::vector<std::string> out;
  for (const auto& e : regularFiles(dir_)) {
    if (!e.name.ends_with(kModelExt) || e.name.ends_with(projectorExt)) continue;
    out.push_back(e.name.substr(0, e.name.size() - kModelExt.size()));
  }
  return out;
}

Status Downloader::remove(std::string_view id) const { return removeFile(pathFor(id)); }

void Downloader::touch(std::string_view id) const {
  (void)::utimensat(AT_FDCWD, pathFor(id).c_str(), nullptr, 0);
}

Result<std::string> Downloader::Ensure(const Context& ctx, std::string_view id, std::string_view url,
                                       std::string_view sha256, const ProgressFunc& progress) const {
  std::string path = pathFor(id);
  if (fileExists(path)) return path;
  if (url.empty()) return fail(errorf("no download_ref for model {}", quoted(id)));
  CALVEX_TRY(makeDirs(dir_, 0755));
  DownloadJob d{.name = std::string(id),
             .url = std::string(url),
             .path = path,
             .sha256 = std::string(sha256),
             .progress = progress};
  CALVEX_TRY(download(ctx, http_, d));
  return path;
}

std::vector<diskbudget::Cached> Downloader::cachedModels() const {
  struct Model {
    std::string base;
    int64_t mb;
    WallTime mtime;
  };
  std::vector<Model> models;
  std::map<std::string, int64_t> projectorMB;
  for (const auto& e : regularFiles(dir_)) {
    auto dot = e.name.rfind('.');
    if (dot == std::string::npos || std::string_view(e.name).substr(dot) != kModelExt) continue;
    std::string base = e.name.substr(0, dot);
    int64_t mb = static_cast<int64_t>(e.st.st_size) / kMB;
    if (base.ends_with(kProjectorSuffix)) {
      projectorMB[base.substr(0, base.size() - kProjectorSuffix.size())] += mb;
    } else {
      models.push_back({std::move(base), mb, mtimeOf(e.st)});
    }
  }
  std::vector<diskbudget::Cached> out;
  out.reserve(models.size());
  for (auto& m : models) {
    auto it = projectorMB.find(m.base);
    out.push_back({std::move(m.base), m.mb + (it == projectorMB.end() ? 0 : it->second), m.mtime});
  }
  return out;
}

Status Downloader::evictForDownload(const PinnedModels& engine, std::string_view id, int64_t neededMB) const {
  (void)makeDirs(dir_, 0755);
  platform::DiskCapacity disk = opts_.diskCapacity(dir_.empty() ? "." : dir_);
  PinnedState state = engine.pinnedState();
  std::vector<std::string> pinned{sanitizeID(id)};
  for (const auto& p : state.ids) pinned.push_back(sanitizeID(p));

  auto plan = diskbudget::Plan(state.budget, disk.availableMB, disk.totalMB, neededMB, disk.totalMB > 0, pinned,
                               cachedModels());
  if (!plan.fits) {
    return fail(errorf("disk budget: {} MB won't fit (keeping {} MB reserve free on {})", neededMB,
                       diskbudget::reserveMB(state.budget, disk.totalMB), dir_));
  }
  for (const auto& name : plan.names) {
    opts_.logger.info(kLogEvicting, {{"name", name}});
    CALVEX_TRY(removeFile(weightsPath(name)));
    (void)removeFile(weightsPath(name + std::string(kProjectorSuffix)));
  }
  return ok();
}

}  // namespace calvex::runtime
