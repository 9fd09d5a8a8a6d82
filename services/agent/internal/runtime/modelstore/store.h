// The model store: the models directory, where each model's weights live as
// one file named after its id, with its vision projector beside it.
//
//   <name>.gguf                   weights
//   <name>.mmproj.gguf            the model's vision projector
//   ... .part (+ .part.validator  a download in progress or interrupted
//     or .part.ranges)
//   model-names.json              which id owns which name (model_names.h)
//
// A model's name is its sanitized id, or a distinct one when another id owns
// that (model_names.h). A file's modification time is its last-used time
// (touch). Before each download the disk budget decides which cached models
// to delete so the new file fits (evictForDownload); models the engine is
// running or loading are never deleted. The engine tells which those are
// through PinnedModels, so the store knows nothing else of it. A model's
// partial downloads count as its files: they take room, and go when it goes.
//
// A Downloader may be used from any thread; two downloads of one model must
// not run at once (the engine's loading set keeps them apart). Ensure and
// evictForDownload block on the network and the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/http/client.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/diskbudget/diskbudget.h"
#include "services/agent/internal/platform/disk.h"
#include "services/agent/internal/runtime/modelstore/download.h"
#include "services/agent/internal/runtime/modelstore/model_names.h"

namespace calvex::runtime {

inline constexpr std::string_view kModelExt = ".gguf";
inline constexpr std::string_view kProjectorSuffix = ".mmproj";
inline constexpr std::string_view kLogEvicting = "evicting model weights (disk budget)";

// What eviction must not touch, read by the engine in one go under its lock:
// the ids of the models it runs or is loading, and the disk budget in force.
struct PinnedState {
  std::vector<std::string> ids;
  diskbudget::Config budget;
  // The shared files (StoreOptions::sharedFilesDir) are in use.
  bool sharedFiles = false;
};

// The name the shared files go by in the budget's listing; no model's name
// holds a "/".
inline constexpr std::string_view kSharedFilesEntry = "diffusion-assets/";

class PinnedModels {
 public:
  virtual ~PinnedModels() = default;
  // Called without any store lock; the engine takes its own.
  virtual PinnedState pinnedState() const = 0;
};

struct StoreOptions {
  // A transfer that receives nothing for this long fails; 0 means never.
  Duration stallLimit = std::chrono::seconds(60);
  const Clock* clock = nullptr;  // the real one when null
  telemetry::Logger logger;
  // The file-system figures of a directory (tests give their own).
  std::function<platform::DiskCapacity(const std::string&)> diskCapacity = platform::readDiskCapacity;
  // Checks a downloaded file before it takes its name (the engine gives the
  // GGUF check); a failing file is deleted. Empty: no check.
  std::function<Status(const std::string& path)> checkFile;
  // Trusted CAs for HTTPS downloads besides the system's (http::Options::caFile).
  std::string caFile{};
  // A directory of files every image model shares (fetched once, kept for
  // all): they count against the budget as one entry, kSharedFilesEntry,
  // last used when the newest of them was written; evicting it deletes
  // them. Empty: none.
  std::string sharedFilesDir{};
  // Connections a large download may use at once (DownloadJob::connections).
  int connections = 8;
};

class Downloader {
 public:
  explicit Downloader(std::string modelsDir, StoreOptions opts = {});

  const std::string& dir() const { return dir_; }

  // The file name (without ".gguf") of id's weights.
  std::string nameFor(std::string_view id) const { return names_.nameFor(id); }
  // The models directory joined with the id's name + ".gguf".
  std::string pathFor(std::string_view id) const;
  // pathFor, with the name claimed for id (kept across restarts). Call before
  // a model is downloaded or loaded.
  std::string claim(std::string_view id);
  // The weights file exists (any size).
  bool have(std::string_view id) const;
  // Its size in bytes; 0 when it cannot be read.
  int64_t sizeOf(std::string_view id) const;
  // The models whose weights are on disk: the id that claimed each file's
  // name, or the name (file name without ".gguf") when none did. Not
  // directories, not projectors, not partial downloads; in name order. An
  // unreadable directory gives none.
  std::vector<std::string> diskModels() const;
  // Deletes the weights file; one that does not exist is success.
  Status remove(std::string_view id) const;
  // Deletes all of a model's files: weights, projector and their partial
  // downloads; its name is released. Files that do not exist are success.
  Status removeModel(std::string_view id) const;
  // Bytes already fetched of id's file (its .part, counting the room it takes:
  // a .part fetched in ranges has holes); 0 when none.
  int64_t partialBytes(std::string_view id) const;
  // What a download of sizeMB still needs: sizeMB less what its .part holds,
  // not below 0.
  int64_t missingMB(std::string_view id, int64_t sizeMB) const;
  // Marks the weights as used now; errors are ignored.
  void touch(std::string_view id) const;

  // The weights file's path, downloading it from url first when it is not
  // there (resuming a .part, verifying sha256 when one is given, reporting
  // progress every 32 MiB and once at the end, checking the file with
  // checkFile before it takes its name). expectedMB is the hub's size, 0 when
  // unknown. An existing file is returned at once, unchecked. Errors: "no
  // download_ref for model %q" when url is empty, and those of download.
  Result<std::string> Ensure(const Context& ctx, std::string_view id, std::string_view url,
                             std::string_view sha256, const ProgressFunc& progress, int64_t expectedMB = 0) const;

  // Every model with files here, in name order: its weights, projectors and
  // partial downloads (with their validators and range records) added up,
  // partial ones by the room they take. Last used: the
  // weights' modification time, or, for a download that never finished, the
  // last write to its partial files. Then the shared files, when there are
  // any.
  std::vector<diskbudget::Cached> cachedModels() const;

  // Deletes least recently used models until neededMB more fits under the
  // budget, never id itself nor a pinned model; when nothing short of those
  // would do, deletes nothing and fails with "disk budget: %d MB won't fit
  // (keeping %d MB reserve free on %s)". A failed deletion stops there with
  // its error (models deleted before it stay deleted).
  Status evictForDownload(const PinnedModels& engine, std::string_view id, int64_t neededMB) const;

  // The store's HTTP client (no overall time limit, the stall limit), also
  // for shared assets fetched with fetchIfAbsent.
  const http::Client& client() const { return http_; }

 private:
  std::string weightsPath(std::string_view name) const;
  Status removeFiles(const std::string& name) const;
  std::string dir_;
  StoreOptions opts_;
  http::Client http_;
  // Locks its own state: shared by const readers and the claims of loads.
  mutable ModelNames names_;
};

}  // namespace calvex::runtime
