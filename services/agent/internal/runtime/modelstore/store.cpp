/*
 * Keeps the models directory: it turns ids into file paths through the name registry, lists what
 * is on disk, downloads missing weights and frees room by deleting the least recently used models.
 * Every scan goes through regularFiles, which stats each entry once, so listings and the budget
 * get sizes and modification times in name order. cachedModels folds each model's weights,
 * projector and partial files into one entry keyed by base name. evictForDownload passes that list
 * and the pinned names to diskbudget::Plan, then deletes what the plan names through removeFiles.
 * names_ is shared by every method that maps an id to a path, and removeFiles releases a name only
 * once the weights are gone.
 */
#include "services/agent/internal/runtime/modelstore/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "packages/core/files.h"
#include "packages/core/jsonstr.h"
#include "packages/core/pathutil.h"
#include "packages/core/units.h"
#include "services/agent/internal/runtime/modelstore/range_record.h"

namespace calvex::runtime {
namespace {

// Carries the stat taken during the scan, so callers need no second stat call.
struct Entry {
  std::string name;
  struct stat st;
};

// The regular files of dir (symbolic links followed), in name order; none
// when it cannot be read.
std::vector<Entry> regularFiles(const std::string& dir) {
  std::vector<Entry> out;
  // An empty models directory means the current one.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry en{name, {}};
    // stat rather than lstat, so a link to a regular file counts, while directories (such as
    // "dir.gguf") and dangling links are skipped.
    if (::stat(joinPath(dir, name).c_str(), &en.st) != 0 || !S_ISREG(en.st.st_mode)) continue;
    out.push_back(std::move(en));
  }
  ::closedir(d);
  // readdir order is unspecified. Sorting gives the name order that diskModels and cachedModels
  // promise.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

WallTime mtimeOf(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// What a .part holds. One fetched in ranges is as long as the whole file
// from its start, with holes where no range has landed yet: it counts by
// the room it takes. Any other counts by its length.
int64_t partBytes(const std::string& path, const struct stat& st) {
  const auto size = static_cast<int64_t>(st.st_size);
  if (!fileExists(path + std::string(kRangesSuffix))) return size;
  // st_blocks is in 512-byte units. Example: a 4000 MB ranged .part with 2 MB written takes about
  // 2 MB of blocks, so it counts as about 2 MB. Without the ranges record it counts as the full
  // 4000 MB.
  return std::min<int64_t>(size, static_cast<int64_t>(st.st_blocks) * 512);
}

Status removeFile(const std::string& path) {
  // A missing file counts as success, so a repeated delete, or one for a file never fetched, does
  // not fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "remove " + path));
  return ok();
}

}  // namespace

Downloader::Downloader(std::string modelsDir, StoreOptions opts)
    : dir_(std::move(modelsDir)),
      opts_(std::move(opts)),
      http_([&] {
        // The lambda reads opts_, which is valid only because opts_ is declared before http_.
        // Reordering those members would read it before it is built.
        http::Options o = downloadClientOptions(opts_.stallLimit, opts_.clock);
        o.caFile = opts_.caFile;
        return o;
      }()),
      names_(dir_, opts_.logger) {}

std::string Downloader::weightsPath(std::string_view name) const {
  return joinPath(dir_, std::string(name) + std::string(kModelExt));
}

// Only looks the name up; unlike claim, nothing is recorded for id.
std::string Downloader::pathFor(std::string_view id) const { return weightsPath(names_.nameFor(id)); }

std::string Downloader::claim(std::string_view id) { return weightsPath(names_.claim(id)); }

bool Downloader::have(std::string_view id) const { return fileExists(pathFor(id)); }

int64_t Downloader::sizeOf(std::string_view id) const {
  struct stat st {};
  // A missing file and an empty one both give 0.
  if (::stat(pathFor(id).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::vector<std::string> Downloader::diskModels() const {
  const std::string projectorExt = std::string(kProjectorSuffix) + std::string(kModelExt);
  std::vector<std::string> out;
  for (const auto& e : regularFiles(dir_)) {
    // Projector files also end in ".gguf", so they are excluded by their longer suffix.
    if (!e.name.ends_with(kModelExt) || e.name.ends_with(projectorExt)) continue;
    std::string name = e.name.substr(0, e.name.size() - kModelExt.size());
    // Lists a file under the id that claimed its name, otherwise under the bare name.
    out.push_back(names_.ownerOf(name).value_or(name));
  }
  return out;
}

Status Downloader::remove(std::string_view id) const { return removeFile(pathFor(id)); }

Status Downloader::removeFiles(const std::string& name) const {
  if (name == kSharedFilesEntry) {
    // Only the files directly in the shared directory go; the directory stays. The first failure
    // stops the loop.
    for (const auto& e : regularFiles(opts_.sharedFilesDir)) CALVEX_TRY(removeFile(joinPath(opts_.sharedFilesDir, e.name)));
    return ok();
  }
  // The weights first: a failure there leaves the model as it was. The rest
  // goes as far as it can.
  CALVEX_TRY(removeFile(weightsPath(name)));
  const std::string part(kPartSuffix), validator = std::string(kPartSuffix) + std::string(kValidatorSuffix),
      ranges = std::string(kPartSuffix) + std::string(kRangesSuffix);
  // Covers the partial files of both the weights and the projector.
  for (const std::string& path : {weightsPath(name), weightsPath(name + std::string(kProjectorSuffix))}) {
    // The .part before its record: a record alone is dropped on sight.
    (void)removeFile(path + part);
    (void)removeFile(path + ranges);
    (void)removeFile(path + validator);
  }
  (void)removeFile(weightsPath(name + std::string(kProjectorSuffix)));
  // The name is released even if some of the later removals failed, since their results are
  // ignored.
  names_.release(name);
  return ok();
}

Status Downloader::removeModel(std::string_view id) const { return removeFiles(names_.nameFor(id)); }

int64_t Downloader::partialBytes(std::string_view id) const {
  struct stat st {};
  const std::string part = pathFor(id) + std::string(kPartSuffix);
  if (::stat(part.c_str(), &st) != 0) return 0;
  return partBytes(part, st);
}

int64_t Downloader::missingMB(std::string_view id, int64_t sizeMB) const {
  // Partial bytes round down to whole MB. Example: 600 MB held of 1000 gives 400, and of 500 gives
  // -100, which becomes 0.
  return std::max<int64_t>(0, sizeMB - partialBytes(id) / kMB);
}

void Downloader::touch(std::string_view id) const {
  (void)::utimensat(AT_FDCWD, pathFor(id).c_str(), nullptr, 0);
}

Result<std::string> Downloader::Ensure(const Context& ctx, std::string_view id, std::string_view url,
                                       std::string_view sha256, const ProgressFunc& progress,
                                       int64_t expectedMB) const {
  std::string path = pathFor(id);
  // An existing file is returned without a checksum or checkFile run.
  if (fileExists(path)) return path;
  if (url.empty()) return fail(errorf("no download_ref for model {}", quoted(id)));
  // The directory must exist before the download can write its .part.
  CALVEX_TRY(makeDirs(dir_, 0755));
  DownloadJob d{.name = std::string(id),
                .url = std::string(url),
                .path = path,
                .sha256 = std::string(sha256),
                .progress = progress,
                .expectedMB = expectedMB,
                .check = opts_.checkFile,
                .connections = opts_.connections};
  CALVEX_TRY(download(ctx, http_, d));
  return path;
}

std::vector<diskbudget::Cached> Downloader::cachedModels() const {
  struct Model {
    int64_t mb = 0;
    std::optional<WallTime> weightsTime;  // the weights' modification time
    std::optional<WallTime> partTime;     // the newest write to a partial file
    bool counted = false;                 // weights or a partial download seen
  };
  // std::map keeps base names sorted, which gives the output its name order.
  std::map<std::string, Model> models;
  const std::string partExt = std::string(kModelExt) + std::string(kPartSuffix);
  const std::string validatorExt = partExt + std::string(kValidatorSuffix);
  const std::string rangesExt = partExt + std::string(kRangesSuffix);
  for (const auto& e : regularFiles(dir_)) {
    std::string_view name = e.name;
    bool partial = false;
    int64_t bytes = static_cast<int64_t>(e.st.st_size);
    if (name.ends_with(validatorExt)) {
      // Strips only what follows ".gguf": "c.gguf.part.validator" becomes "c.gguf" and then goes
      // through the same steps as weights.
      name.remove_suffix(validatorExt.size() - kModelExt.size());
      partial = true;
    } else if (name.ends_with(rangesExt)) {
      name.remove_suffix(rangesExt.size() - kModelExt.size());
      partial = true;
    } else if (name.ends_with(partExt)) {
      name.remove_suffix(partExt.size() - kModelExt.size());
      partial = true;
      // Only the .part itself counts by the room it takes; its validator and ranges files count by
      // their length.
      bytes = partBytes(joinPath(dir_, e.name), e.st);
    }
    auto dot = name.rfind('.');
    // Skips names without ".gguf", such as "notes.txt".
    if (dot == std::string_view::npos || name.substr(dot) != kModelExt) continue;
    std::string base(name.substr(0, dot));
    // Each file is rounded down to whole MB before summing, so several files under 1 MB each add
    // nothing.
    const int64_t mb = bytes / kMB;
    const bool projector = base.ends_with(kProjectorSuffix);
    // "A.mmproj.gguf" folds into "A", so the projector's size joins its model.
    if (projector) base.resize(base.size() - kProjectorSuffix.size());
    Model& m = models[base];
    m.mb += mb;
    if (partial) {
      m.counted = true;
      m.partTime = std::max(m.partTime.value_or(WallTime{}), mtimeOf(e.st));
    } else if (!projector) {
      m.counted = true;
      m.weightsTime = mtimeOf(e.st);
    }
  }
  std::vector<diskbudget::Cached> out;
  for (auto& [base, m] : models) {
    // A projector with neither weights nor a download beside it is no model.
    if (!m.counted) continue;
    // The weights' time wins over the partial files' time. Because counted is set, at least one of
    // the two times exists.
    out.push_back({base, m.mb, m.weightsTime.value_or(m.partTime.value_or(WallTime{}))});
  }
  if (!opts_.sharedFilesDir.empty()) {
    int64_t bytes = 0;
    std::optional<WallTime> newest;
    for (const auto& e : regularFiles(opts_.sharedFilesDir)) {
      bytes += static_cast<int64_t>(e.st.st_size);
      newest = std::max(newest.value_or(WallTime{}), mtimeOf(e.st));
    }
    // The files are counted together: gigabytes of small leftovers still add up.
    if (newest) out.push_back({std::string(kSharedFilesEntry), bytes / kMB, *newest});
  }
  return out;
}

Status Downloader::evictForDownload(const PinnedModels& engine, std::string_view id, int64_t neededMB) const {
  (void)makeDirs(dir_, 0755);
  platform::DiskCapacity disk = opts_.diskCapacity(dir_.empty() ? "." : dir_);
  PinnedState state = engine.pinnedState();
  // The model being downloaded is pinned by its name, so neither its .part nor its projector can
  // be evicted for it.
  std::vector<std::string> pinned{names_.nameFor(id)};
  for (const auto& p : state.ids) pinned.push_back(names_.nameFor(p));
  if (state.sharedFiles) pinned.emplace_back(kSharedFilesEntry);

  auto plan = diskbudget::Plan(state.budget, disk.availableMB, disk.totalMB, neededMB, disk.totalMB > 0, pinned,
                               cachedModels());
  // When the plan does not fit, nothing has been deleted yet.
  if (!plan.fits) {
    return fail(errorf("disk budget: {} MB won't fit (keeping {} MB reserve free on {})", neededMB,
                       diskbudget::reserveMB(state.budget, disk.totalMB), dir_));
  }
  for (const auto& name : plan.names) {
    opts_.logger.info(kLogEvicting, {{"name", name}});
    // Stops at the first failed deletion; models deleted before it stay deleted.
    CALVEX_TRY(removeFiles(name));
  }
  return ok();
}

}  // namespace calvex::runtime
