// The VRAM budget: how much VRAM the node offers for models. One rule for
// the figure registration advertises and the figure the engine plans with.
#pragma once

#include <cstdint>
#include <vector>

#include "packages/capability/capability.h"
#include "services/agent/internal/config/config.h"

namespace calvex::capacity {

// The configured budget when it is at least 1 MB; otherwise the VRAM of the
// usable GPUs minus the VRAM kept for the owner, never below 0.
int64_t vramBudgetMB(int64_t configuredBudgetMB, int64_t reservedMB,
                     const std::vector<capability::GPU>& gpus);

// The same with the configuration's VRAMBudgetMB and VRAMReservedMB: the
// figure REGISTER advertises and the engine plans with.
int64_t vramBudgetMB(const config::Config& cfg, const std::vector<capability::GPU>& gpus);

// The VRAM of the usable GPUs together.
int64_t totalVRAMMB(const std::vector<capability::GPU>& gpus);

}  // namespace calvex::capacity
