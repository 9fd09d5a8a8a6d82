/*
 * Checks the disk budget's eviction planner and reserve arithmetic with table-driven cases. Each
 * Plan case supplies the limits, the free, total and needed figures, the pinned names and one
 * shared cached listing, then compares both the ordered deletions and the fits flag.
 */
#include "services/agent/internal/diskbudget/diskbudget.h"

#include <gtest/gtest.h>

#include <limits>

namespace calvex::diskbudget {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Age is subtracted from a fixed base time, so a larger ageDays gives an earlier LastUsed and
// comes first in eviction order; for example, ageDays 3 is 72 hours before the base.
Cached model(std::string name, int64_t mb, int64_t ageDays) {
  // Older models have smaller times.
  return Cached{std::move(name), mb, WallTime(std::chrono::seconds(1700000000)) - std::chrono::hours(24 * ageDays)};
}

TEST(Plan, EvictsLeastRecentlyUsedUnpinnedModelsUntilBothLimitsHold) {
  // Free and total space this large keep the reserve satisfied, so only the cap decides in the
  // cases that use it.
  const int64_t plenty = 1 << 30;
  const std::vector<Cached> capExample = {model("A", 8000, 3), model("B", 7000, 2), model("C", 4000, 1)};
  // Listed out of age order (X is oldest at 9 days, then Y, then Z), so the expected ["X", "Y"]
  // shows a sort and not the listing order: 48000 free after the need, plus X gives 49500, still
  // under 50000, plus Y gives 50500.
  const std::vector<Cached> reserveExample = {model("Z", 3000, 1), model("X", 1500, 9), model("Y", 1000, 5)};
  // Cap 250, need 100, sum 300: deleting P leaves 400 > 250, deleting Q leaves 300 ≤ 250... fits
  // at 200 + 100 = 300? No: 100 + 200 = 300 > 250 after P, 100 + 100 = 200 after Q.
  const std::vector<Cached> sameAge = {model("P", 100, 1), model("Q", 100, 1), model("R", 100, 1)};
  struct Case {
    const char* name;
    Config cfg;
    int64_t freeMB, totalMB, neededMB;
    bool totalKnown;
    std::vector<std::string> pinned;
    const std::vector<Cached>* cached;
    std::vector<std::string> want;
    bool fits;
  } cases[] = {
      // sum 19000; 5000 + 19000 > 20480 → A goes (16000 fits); B stays.
      {"cap: oldest goes first, the running one stays", {0, 0, 20480}, plenty, plenty, 5000, true, {"C", "new"},
       &capExample, {"A"}, true},
      // Reserve = max(10240, 10 % of 500000) = 50000; 52000 − 4000 < 50000 → at least 2000 MB.
      {"reserve: percent of the disk wins, LRU until free − need ≥ reserve", {10240, 10, 0}, 52000, 500000, 4000,
       true, {}, &reserveExample, {"X", "Y"}, true},
      {"reserve ignored when the disk's total is unknown", {10240, 10, 0}, 0, 0, 4000, false, {}, &reserveExample,
       {}, true},
      {"everything pinned and over the cap: does not fit", {0, 0, 20480}, plenty, plenty, 5000, true,
       {"A", "B", "C"}, &capExample, {}, false},
      {"not enough even after every candidate", {0, 0, 8000}, plenty, plenty, 5000, true, {"C"}, &capExample,
       {"A", "B"}, false},
      {"within both limits: nothing to delete", {1000, 0, 0}, 50000, 100000, 4000, true, {}, &capExample, {}, true},
      {"no cap and no reserve", {0, 0, 0}, 4000, 100000, 4000, true, {}, &capExample, {}, true},
      {"a full disk evicts even without a reserve", {0, 0, 0}, 3000, 100000, 4000, true, {}, &capExample, {"A"},
       true},
      {"equal times keep the listing's order", {0, 0, 250}, plenty, plenty, 100, true, {}, &sameAge, {"P", "Q"},
       true},
      {"an absurd size does not overflow", {0, 0, 20480}, plenty, plenty, kMax, true, {}, &capExample,
       {"A", "B", "C"}, false},
      {"a negative reserve counts as none", {-5, -5, 0}, 10, 100, 10, true, {}, &capExample, {}, true},
  };
  for (const auto& c : cases) {
    auto got = Plan(c.cfg, c.freeMB, c.totalMB, c.neededMB, c.totalKnown, c.pinned, *c.cached);
    EXPECT_EQ(got.names, c.want) << c.name;
    EXPECT_EQ(got.fits, c.fits) << c.name;
  }
}

TEST(ReserveMB, LargerOfFixedAndPercentNeverNegativeNeverOverflowing) {
  EXPECT_EQ(reserveMB({10240, 10, 0}, 500000), 50000);
  EXPECT_EQ(reserveMB({10240, 1, 0}, 500000), 10240);
  EXPECT_EQ(reserveMB({-1, -1, 0}, 500000), 0);
  // kMax ÷ 100 gives q with remainder 7; q × 10 plus 70 ÷ 100 (which is 0) equals kMax ÷ 10
  // exactly.
  EXPECT_EQ(reserveMB({0, 10, 0}, kMax), kMax / 10);
  // q × kMax overflows with both inputs positive, so the percent saturates to kMax.
  EXPECT_EQ(reserveMB({0, kMax, 0}, kMax), kMax);
}

}  // namespace
}  // namespace calvex::diskbudget
