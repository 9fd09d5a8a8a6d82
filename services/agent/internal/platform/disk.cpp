/*
 * Measures the disk that holds a directory. readDiskCapacity converts statvfs block counts to MB,
 * and runDiskBench times writing, fsyncing and reading back a temporary file. diskBenchCached
 * returns the JSON figures cached beside it while they are under a week old by the given clock;
 * otherwise it measures again and rewrites the cache. Failures yield zeros, not errors.
 */
#include "services/agent/internal/platform/disk.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "packages/core/files.h"
#include "packages/core/finally.h"
#include "packages/core/units.h"
#include "packages/process/unique_fd.h"

namespace calvex::platform {

namespace {
constexpr size_t kCacheFileLimit = 64 << 10;

// Splits blocks into whole kMB groups and a remainder. Blocks = 3·kMB + r gives 3·blockSize +
// r·blockSize/kMB, which is blocks·blockSize/kMB rounded down, with much smaller products.
int64_t toMB(unsigned long long blocks, unsigned long long blockSize) {
  // The product of two 64-bit counts can pass 2^64 only on absurd values;
  // divide first to stay in range.
  unsigned long long mb = blocks / kMB * blockSize + blocks % kMB * blockSize / kMB;
  if (mb > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(mb);
}

int64_t speed(int64_t bytes, Duration elapsed) {
  double secs = std::chrono::duration<double>(elapsed).count();
  // Zero or negative elapsed time from the clock gives 0 instead of a division by zero.
  if (secs <= 0) return 0;
  double v = static_cast<double>(bytes) / kMB / secs;
  if (v >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(v);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

DiskCapacity readDiskCapacity(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return {};
  // f_frsize is the unit of f_blocks and f_bavail; f_bsize is used only when f_frsize is 0.
  unsigned long long bs = st.f_frsize ? st.f_frsize : st.f_bsize;
  return DiskCapacity{.totalMB = toMB(st.f_blocks, bs), .availableMB = toMB(st.f_bavail, bs)};
}

std::optional<DiskSpeed> parseDiskBench(std::string_view text) {
  auto r = json::decode<DiskSpeed>(text);
  if (!r) return std::nullopt;
  return *r;
}

std::string encodeDiskBench(const DiskSpeed& s) { return json::encode(s); }

DiskSpeed runDiskBench(const std::string& dir, const Clock& stopwatch, int64_t totalBytes) {
  std::string name = (dir.empty() ? std::string(".") : dir) + "/.diskbench-XXXXXX.tmp";
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  // mkostemps replaces the XXXXXX and keeps the 4-character ".tmp" suffix. It needs a writable
  // NUL-terminated buffer, hence the vector copy.
  process::UniqueFd fd(::mkostemps(tmpl.data(), 4, O_CLOEXEC));
  if (!fd) return {};
  Finally remove{[&tmpl] { ::unlink(tmpl.data()); }};

  // The buffer is at most kDiskBenchBuffer and at least 1 byte. totalBytes 10 gives a 10-byte
  // buffer; the default 128 MiB gives 4 MiB.
  const size_t bufSize = static_cast<size_t>(std::min<int64_t>(kDiskBenchBuffer, std::max<int64_t>(totalBytes, 1)));
  std::vector<char> buf(bufSize);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>((i * 31 + 7) % 256);

  int64_t written = 0;
  SteadyTime start = stopwatch.steadyNow();
  // Only whole buffers are written, so written can pass totalBytes. A 5 MiB total with a 4 MiB
  // buffer writes 8 MiB, and the speed uses that real count.
  while (written < totalBytes) {
    if (!writeAll(fd.get(), buf.data(), buf.size())) return {};
    written += static_cast<int64_t>(buf.size());
  }
  // The fsync falls inside the timed span, so the write figure includes getting the data to the
  // device.
  if (::fsync(fd.get()) != 0) return {};
  Duration elapsed = stopwatch.steadyNow() - start;
  fd.reset();
  DiskSpeed s;
  s.writeMBps = speed(written, elapsed);

  process::UniqueFd in(::open(tmpl.data(), O_RDONLY | O_CLOEXEC));
  if (!in) return s;
  int64_t read = 0;
  start = stopwatch.steadyNow();
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read += n;
  }
  s.readMBps = speed(read, stopwatch.steadyNow() - start);
  return s;
}

DiskSpeed diskBenchCached(const std::string& dir, const Clock& clock, int64_t totalBytes) {
  const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + kDiskBenchFile;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  if (auto text = readFileLimited(path, kCacheFileLimit)) {
    // ts must be positive, so a record with a zero or missing ts is measured again. A ts ahead of
    // clock gives a negative age and counts as fresh.
    if (auto c = parseDiskBench(*text); c && c->ts > 0 && now - c->ts < kDiskBenchMaxAgeSeconds) {
      return *c;
    }
  }
  // A disk's speed is a real-time figure, whatever clock dates the cache.
  DiskSpeed s = runDiskBench(dir, realClock(), totalBytes);
  if (s.readMBps > 0 || s.writeMBps > 0) {
    s.ts = now;
    (void)writeFileAtomic(path, encodeDiskBench(s), 0600);
  }
  return s;
}

}  // namespace calvex::platform
