#include "services/agent/internal/capacity/disk_budget.h"

#include <algorithm>
#include <limits>

namespace calvex::capacity {

int64_t diskBudget(const capability::Hardware& hw, const config::Config& s) {
  if (hw.DiskFreeMB <= 0) return 0;
  // total × percent ÷ 100 as integer division, without overflowing on the
  // product: (q×100 + r) × p ÷ 100 = q×p + r×p ÷ 100.
  const int64_t q = hw.DiskTotalMB / 100, r = hw.DiskTotalMB % 100;
  int64_t a = 0, b = 0, pctReserve = 0;
  if (__builtin_mul_overflow(q, s.DiskReservePct, &a) ||
      __builtin_mul_overflow(r, s.DiskReservePct, &b) ||
      __builtin_add_overflow(a, b / 100, &pctReserve)) {
    pctReserve = (hw.DiskTotalMB < 0) == (s.DiskReservePct < 0) ? std::numeric_limits<int64_t>::max()
                                                                 : std::numeric_limits<int64_t>::min();
  }
  int64_t reserve = std::max<int64_t>({s.DiskReservedMB, pctReserve, 0});
  int64_t budget = std::max<int64_t>(hw.DiskFreeMB - reserve, 0);  // both >= 0: no overflow
  if (s.AutoDownloadMB > 0 && s.AutoDownloadMB < budget) budget = s.AutoDownloadMB;
  return budget;
}

}  // namespace calvex::capacity
