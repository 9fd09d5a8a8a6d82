/*
 * Host sensors read free VRAM through nvidia-smi with their runner and time limit.
 * defaultHostSensors picks Darwin sensors on Apple builds, and Linux sensors with the real clock
 * otherwise.
 */
#include "services/agent/internal/platform/sensors.h"

#include "services/agent/internal/platform/nvidia.h"

namespace calvex::platform {

std::optional<int64_t> HostSensors::FreeVRAMMB(const Context& ctx) const {
  return NvidiaFreeVRAMMB(ctx, runner_, limit_);
}

std::unique_ptr<HostSensors> defaultHostSensors(process::CommandRunner& runner) {
#if defined(__APPLE__)
  return std::make_unique<DarwinHostSensors>(runner);
#else
  return std::make_unique<LinuxHostSensors>(runner, realClock());
#endif
}

}  // namespace calvex::platform
