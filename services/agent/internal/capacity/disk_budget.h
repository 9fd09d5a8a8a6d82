// How many MB of model files the node may still take on: free space minus
// what must stay free on the disk, capped by the auto-download limit. The
// read-only counterpart of the model store's eviction plan, with the same
// reserve arithmetic (diskbudget::reserveMB).
#pragma once

#include <cstdint>

#include "packages/capability/capability.h"
#include "services/agent/internal/config/config.h"

namespace calvex::capacity {

// The disk figures come from the configuration: DiskReservedMB,
// DiskReservePct, AutoDownloadMB.
int64_t diskBudget(const capability::Hardware& hw, const config::Config& cfg);

}  // namespace calvex::capacity
