// The disk budget of the models directory: how much room model files may
// take, and which cached models to delete so that a new download fits.
//
// Two independent limits: a cap on the total size of cached model files
// (CapMB; 0 means none) and a reserve that must stay free on the disk (the
// larger of ReservedMB and ReservePercent of the disk). Plan is pure
// arithmetic on figures the caller gathers (the model store's listing, the
// file system's free and total space, the models that must stay); it
// touches no file and is safe to call from any thread. The read-only form
// (what registration advertises) uses reserveMB alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packages/core/clock.h"

namespace calvex::diskbudget {

struct Config {
  int64_t ReservedMB = 0;
  int64_t ReservePercent = 0;
  int64_t CapMB = 0;
  bool operator==(const Config&) const = default;
};

// One cached model as the budget sees it.
struct Cached {
  std::string Name;   // the sanitized id
  int64_t SizeMB = 0; // weights plus projector, each file's bytes ÷ 1048576
  WallTime LastUsed;  // the weights file's modification time
};

// What must stay free on a disk of totalMB: the larger of ReservedMB and
// totalMB × ReservePercent ÷ 100 (integer division), never below 0.
// Absurd figures saturate instead of overflowing.
int64_t reserveMB(const Config& cfg, int64_t totalMB);

struct PlanResult {
  std::vector<std::string> names;  // to delete, in this order
  bool fits = false;
};

// Which cached models to delete so that neededMB more fits under both
// limits: least recently used first (ties keep the listing's order), never a
// pinned name. The free-space limit applies only when totalKnown. When even
// deleting every candidate is not enough, fits is false and names holds the
// candidates that were tried; the caller then deletes nothing.
PlanResult Plan(const Config& cfg, int64_t freeMB, int64_t totalMB, int64_t neededMB, bool totalKnown,
                const std::vector<std::string>& pinned, const std::vector<Cached>& cached);

}  // namespace calvex::diskbudget
