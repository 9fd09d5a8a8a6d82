/*
 * Sums the GPUs' VRAM and derives the advertised budget, saturating at the int64_t limits instead
 * of wrapping.
 */
#include "services/agent/internal/capacity/vram.h"

#include <limits>

namespace calvex::capacity {

int64_t totalVRAMMB(const std::vector<capability::GPU>& gpus) {
  int64_t sum = 0;
  for (const auto& g : gpus) {
    // A bogus figure from a broken tool must not wrap the sum around.
    if (__builtin_add_overflow(sum, g.VRAMMB, &sum)) {
      // The sign of the GPU that overflowed tells which end was passed.
      sum = g.VRAMMB > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  return sum;
}

int64_t vramBudgetMB(int64_t configuredBudgetMB, int64_t reservedMB,
                     const std::vector<capability::GPU>& gpus) {
  if (configuredBudgetMB >= 1) return configuredBudgetMB;
  int64_t left = 0;
  if (__builtin_sub_overflow(totalVRAMMB(gpus), reservedMB, &left)) {
    // Overflow needs opposite signs: a negative reserve means the true result lies above the
    // maximum; otherwise it lies below the minimum and becomes 0.
    left = reservedMB < 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  return left < 0 ? 0 : left;
}

int64_t vramBudgetMB(const config::Config& cfg, const std::vector<capability::GPU>& gpus) {
  return vramBudgetMB(cfg.VRAMBudgetMB, cfg.VRAMReservedMB, gpus);
}

}  // namespace calvex::capacity
