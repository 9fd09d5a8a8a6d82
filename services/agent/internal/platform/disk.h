// The disk that holds the data directory: its capacity and its speed.
//
// The speed comes from writing and reading a 128 MiB temporary file, which
// takes a noticeable moment, so the figures are cached for a week in
// ".diskbench.json" in the data directory (0600).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>

#include "packages/core/clock.h"
#include "packages/json/record.h"

namespace calvex::platform {

inline constexpr const char* kDiskBenchFile = ".diskbench.json";
inline constexpr int64_t kDiskBenchMaxAgeSeconds = 7 * 24 * 3600;
inline constexpr int64_t kDiskBenchBytes = 128 << 20;
inline constexpr int64_t kDiskBenchBuffer = 4 << 20;

struct DiskCapacity {
  int64_t totalMB = 0;
  int64_t availableMB = 0;  // available to unprivileged users
};

// File-system statistics of the file system holding path; (0, 0) when they
// cannot be read.
DiskCapacity readDiskCapacity(const std::string& path);

struct DiskSpeed {
  int64_t readMBps = 0;
  int64_t writeMBps = 0;
  int64_t ts = 0;  // Unix seconds of the measurement
  bool operator==(const DiskSpeed&) const = default;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("read_mbps", &DiskSpeed::readMBps),
                        field("write_mbps", &DiskSpeed::writeMBps), field("ts", &DiskSpeed::ts));
  }
};

// The cache file's contents; nullopt when it does not decode.
std::optional<DiskSpeed> parseDiskBench(std::string_view json);
std::string encodeDiskBench(const DiskSpeed& s);

// Measures by writing, flushing and reading back a temporary file of about
// totalBytes in dir, timed on stopwatch; the file is removed afterwards
// whatever happens. A file that cannot be created or written gives (0, 0).
DiskSpeed runDiskBench(const std::string& dir, const Clock& stopwatch, int64_t totalBytes = kDiskBenchBytes);

// The cached figures when the cache is less than a week old by clock,
// otherwise a new measurement (in real time), cached when either figure is
// above 0 (a failed cache write is ignored: the figures are still good for
// this call).
DiskSpeed diskBenchCached(const std::string& dir, const Clock& clock,
                          int64_t totalBytes = kDiskBenchBytes);

}  // namespace calvex::platform
