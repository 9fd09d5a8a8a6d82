#include "services/agent/internal/platform/sensors.h"

#include "services/agent/internal/platform/nvidia.h"

namespace calvex::platform {

std::optional<int64_t> HostSensors::FreeVRAMMB(const Context& ctx) const {
  return NvidiaFreeVRAMMB(ctx, runner_, limit_);
}

std::unique_ptr<HostSensors> defaultHostSensors() {
#if defined(__APPLE__)
  return std::make_unique<DarwinHostSensors>(process::systemCommandRunner());
#else
  return std::make_unique<LinuxHostSensors>(process::systemCommandRunner(), realClock());
#endif
}

}  // namespace calvex::platform
