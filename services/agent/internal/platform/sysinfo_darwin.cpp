// macOS facts come from sysctl, run as a program so that the same code is
// exercised with a fake sysctl on other systems.
#include <unistd.h>

#include "services/agent/internal/platform/sysinfo.h"
#include "packages/core/text.h"

namespace calvex::platform {

std::string sysctl(const Context& ctx, process::CommandRunner& runner, const std::string& name) {
  auto out = process::output(runner, ctx, process::Command{.name = "sysctl", .args = {"-n", name}});
  if (!out) return "";
  return *out;
}

std::string DarwinHostFacts::cpuModel(const Context& ctx) const {
  return std::string(trimSpace(sysctl(ctx, runner_, "machdep.cpu.brand_string")));
}

int64_t DarwinHostFacts::logicalCPUs() const {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

int64_t DarwinHostFacts::memoryBytes(const Context& ctx) const {
  auto v = parseInt64(trimSpace(sysctl(ctx, runner_, "hw.memsize")));
  return v && *v > 0 ? *v : 0;
}

}  // namespace calvex::platform
