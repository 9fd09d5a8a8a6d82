/*
 * Turns free disk space into a model budget: free minus the reserve from diskbudget::reserveMB,
 * floored at 0, then lowered to a positive auto-download limit.
 */
#include "services/agent/internal/capacity/disk_budget.h"

#include <algorithm>

#include "services/agent/internal/diskbudget/diskbudget.h"

namespace calvex::capacity {

int64_t diskBudget(const capability::Hardware& hw, const config::Config& s) {
  // No free space, or -1 for an unknown disk, gives 0 before any reserve is worked out.
  if (hw.DiskFreeMB <= 0) return 0;
  int64_t reserve = diskbudget::reserveMB({.ReservedMB = s.DiskReservedMB, .ReservePercent = s.DiskReservePct},
                                          hw.DiskTotalMB);
  int64_t budget = std::max<int64_t>(hw.DiskFreeMB - reserve, 0);  // both >= 0: no overflow
  if (s.AutoDownloadMB > 0 && s.AutoDownloadMB < budget) budget = s.AutoDownloadMB;
  return budget;
}

}  // namespace calvex::capacity
