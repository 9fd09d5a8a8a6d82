// How many MB of model files the node may still take on: free space minus
// what must stay free on the disk, capped by the auto-download limit. The
// read-only counterpart of the model store's eviction plan.
#pragma once

#include <cstdint>

#include "packages/capability/capability.h"

namespace calvex::capacity {

// The configuration's disk and VRAM figures that registration uses.
struct Settings {
  int64_t VRAMBudgetMB = 0;
  int64_t VRAMReservedMB = 2048;
  int64_t MaxLoadedModels = 1;
  int64_t AutoDownloadMB = 0;
  int64_t DiskReservedMB = 0;
  int64_t DiskReservePct = 0;
};

int64_t diskBudget(const capability::Hardware& hw, const Settings& s);

}  // namespace calvex::capacity
