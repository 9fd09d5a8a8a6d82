/*
 * Plan and CanLoad test the same rules in the same order: the battery rule, the margin switch, the
 * VRAM reading, then free memory against the reserve R.
 */
#include "services/agent/internal/reserve/plan.h"

#include <algorithm>
#include <limits>

namespace calvex::reserve {

namespace {

// The readings come from outside tools and the engine's plans; sums of them
// stick at the ends of the range instead of wrapping.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Overflow only happens when a and b share a sign, so the sign of b picks the end that was
  // passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

int64_t ReserveMB(const Config& cfg, Duration idle) {
  // An idle time of exactly ActiveWindow counts as away.
  return idle < cfg.ActiveWindow ? cfg.ActiveReserveMB : cfg.IdleReserveMB;
}

Decision Plan(const Config& cfg, const State& s) {
  Decision d;
  // This is checked first, so battery sheds every model even without a VRAM reading; ReserveMB
  // stays 0.
  if (s.OnBattery && cfg.StopOnBattery) {
    for (const auto& m : s.Loaded) d.Unload.push_back(m.ID);
    d.Met = false;
    d.Reason = protocol::kReasonBattery;
    return d;
  }
  if (!cfg.VRAMReserve || !s.HaveVRAM) {
    d.Reason = protocol::kReasonUnknown;
    return d;
  }
  d.ReserveMB = ReserveMB(cfg, s.Idle);
  if (s.FreeVRAMMB >= d.ReserveMB) {
    d.Reason = s.Idle < cfg.ActiveWindow ? protocol::kReasonOwnerActive : protocol::kReasonIdle;
    return d;
  }
  d.Met = false;
  d.Reason = protocol::kReasonVRAMPressure;
  std::vector<const reserve::Loaded*> byAge;
  for (const auto& m : s.Loaded) byAge.push_back(&m);
  // The sort is stable, so models with equal LastUsed keep the engine's order.
  std::stable_sort(byAge.begin(), byAge.end(),
                   [](const auto* a, const auto* b) { return a->LastUsed < b->LastUsed; });
  int64_t free = s.FreeVRAMMB;
  for (const auto* m : byAge) {
    // For example, with free 2500, R 3072 and the oldest model A at 1500: A is listed, free
    // reaches 4000, and the loop stops.
    if (free >= d.ReserveMB) break;
    d.Unload.push_back(m->ID);
    // A model cannot give back less than nothing.
    free = addSat(free, std::max<int64_t>(m->SizeMB, 0));
  }
  return d;
}

bool CanLoad(const Config& cfg, const State& s, int64_t sizeMB) {
  if (s.OnBattery && cfg.StopOnBattery) return false;
  if (!cfg.VRAMReserve || !s.HaveVRAM) return true;
  int64_t left;
  // Overflow past the maximum only comes from a negative size (admit); overflow past the minimum
  // comes from a huge size (refuse).
  if (__builtin_sub_overflow(s.FreeVRAMMB, sizeMB, &left)) return sizeMB < 0;
  return left >= ReserveMB(cfg, s.Idle);
}

}  // namespace calvex::reserve
