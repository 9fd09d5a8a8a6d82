#include "services/agent/internal/diskbudget/diskbudget.h"

#include <algorithm>
#include <limits>
#include <set>

namespace calvex::diskbudget {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Sizes come from the hub and the file system; sums of absurd ones saturate
// so that a comparison still comes out the sensible way.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
int64_t satSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

}  // namespace

int64_t reserveMB(const Config& cfg, int64_t totalMB) {
  // total × percent ÷ 100 without overflowing on the product:
  // (q×100 + r) × p ÷ 100 = q×p + r×p ÷ 100.
  const int64_t q = totalMB / 100, r = totalMB % 100;
  int64_t a = 0, b = 0, pct = 0;
  if (__builtin_mul_overflow(q, cfg.ReservePercent, &a) || __builtin_mul_overflow(r, cfg.ReservePercent, &b) ||
      __builtin_add_overflow(a, b / 100, &pct)) {
    pct = (totalMB < 0) == (cfg.ReservePercent < 0) ? kMax : kMin;
  }
  return std::max<int64_t>({cfg.ReservedMB, pct, 0});
}

PlanResult Plan(const Config& cfg, int64_t freeMB, int64_t totalMB, int64_t neededMB, bool totalKnown,
                const std::vector<std::string>& pinned, const std::vector<Cached>& cached) {
  int64_t sum = 0;
  for (const auto& c : cached) sum = satAdd(sum, c.SizeMB);
  const int64_t reserve = reserveMB(cfg, totalMB);

  const std::set<std::string> pins(pinned.begin(), pinned.end());
  std::vector<const Cached*> candidates;
  for (const auto& c : cached) {
    if (!pins.contains(c.Name)) candidates.push_back(&c);
  }
  // Stable: equal times keep the listing's order. (std::stable_sort's
  // temporary buffer trips AddressSanitizer with this standard library.)
  std::sort(candidates.begin(), candidates.end(), [](const Cached* a, const Cached* b) {
    return a->LastUsed != b->LastUsed ? a->LastUsed < b->LastUsed : a < b;
  });

  PlanResult out;
  auto overCap = [&] { return cfg.CapMB > 0 && cfg.CapMB < satAdd(neededMB, sum); };
  auto underReserve = [&] { return totalKnown && satSub(freeMB, neededMB) < reserve; };
  size_t next = 0;
  while (overCap() || underReserve()) {
    if (next == candidates.size()) return out;
    const Cached& c = *candidates[next++];
    out.names.push_back(c.Name);
    freeMB = satAdd(freeMB, c.SizeMB);
    sum = satSub(sum, c.SizeMB);
  }
  out.fits = true;
  return out;
}

}  // namespace calvex::diskbudget
