// Linux facts come from the kernel's /proc files and the scheduler.
#include <sched.h>
#include <unistd.h>

#include <limits>

#include "packages/core/files.h"
#include "services/agent/internal/platform/sysinfo.h"
#include "packages/core/text.h"

namespace calvex::platform {

namespace {
// /proc files are small; a bigger one means something else is mounted there.
constexpr size_t kProcFileLimit = 4 << 20;

// "key : value" lines: the value of the first line whose key is key.
std::string_view field(std::string_view text, std::string_view key) {
  for (std::string_view line : splitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trimSpace(line.substr(0, colon)) == key) return trimSpace(line.substr(colon + 1));
  }
  return {};
}
}  // namespace

std::string parseCpuinfoModel(std::string_view cpuinfo) {
  std::string_view m = field(cpuinfo, "model name");
  // Some ARM kernels name the board instead of the CPU.
  if (m.empty()) m = field(cpuinfo, "Hardware");
  return std::string(m);
}

int64_t parseMeminfoTotalBytes(std::string_view meminfo) {
  std::string_view v = field(meminfo, "MemTotal");
  // "16318540 kB"
  size_t sp = v.find(' ');
  std::string_view num = v.substr(0, sp);
  std::string_view unit = sp == std::string_view::npos ? "" : trimSpace(v.substr(sp));
  auto n = parseInt64(num);
  if (!n || *n <= 0) return 0;
  if (unit.empty()) return *n;
  if (unit != "kB") return 0;
  if (*n > std::numeric_limits<int64_t>::max() / 1024) return 0;
  return *n * 1024;
}

std::string LinuxHostFacts::cpuModel(const Context&) const {
  auto text = readFileLimited(procDir_ + "/cpuinfo", kProcFileLimit);
  if (!text) return "";
  return parseCpuinfoModel(*text);
}

int64_t LinuxHostFacts::logicalCPUs() const {
#if defined(__linux__)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

int64_t LinuxHostFacts::memoryBytes(const Context&) const {
  auto text = readFileLimited(procDir_ + "/meminfo", kProcFileLimit);
  if (!text) return 0;
  return parseMeminfoTotalBytes(*text);
}

}  // namespace calvex::platform
