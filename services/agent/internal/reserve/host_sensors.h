// The loop's sensors on a real machine: the host sensors of the platform
// (nvidia-smi for free VRAM; ioreg and pmset on macOS; logind and the
// kernel's power supplies on Linux).
#pragma once

#include <memory>

#include "services/agent/internal/platform/sensors.h"
#include "services/agent/internal/reserve/loop.h"

namespace calvex::reserve {

// The loop's sensors over host (platform::defaultHostSensors for the system
// the agent was built for).
std::shared_ptr<Sensors> NewHostSensors(std::shared_ptr<const platform::HostSensors> host);

}  // namespace calvex::reserve
