/*
 * Table-driven checks of the capacity arithmetic: the VRAM budget and GPU sum, the disk budget,
 * and RegisterPayload, which combines both budgets with one inspection and the configuration. Each
 * case carries its name into the failure message. The register test uses an inspector that returns
 * a fixed inspection and counts its calls, then changes the configuration between two payloads.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "services/agent/internal/capacity/disk_budget.h"
#include "services/agent/internal/capacity/register.h"
#include "services/agent/internal/capacity/vram.h"

namespace calvex::capacity {
namespace {

using capability::GPU;
// The ceiling the overflow rows expect: sums and differences that would leave int64_t's range stop
// here instead of wrapping to negative values.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(VRAMBudget, ConfiguredBudgetOrGPUsMinusReserve) {
  const std::vector<GPU> none;
  const std::vector<GPU> one{GPU{"nvidia", "RTX 4090", 24000, "cuda"}};
  const std::vector<GPU> two{GPU{"nvidia", "A", 24000, "cuda"}, GPU{"nvidia", "B", 16000, "cuda"}};
  // Worked rows: 24000 - 2048 = 21952; two GPUs give 24000 + 16000 - 2048 = 37952; a -1000 reserve
  // adds, 24000 + 1000 = 25000; a 30000 reserve leaves -6000, floored to 0; a configured 16000
  // wins even without GPUs, while -5 counts as unset.
  struct Case {
    const char* name;
    int64_t configured, reserved;
    const std::vector<GPU>& gpus;
    int64_t want;
  } cases[] = {
      {"no GPU, nothing configured", 0, 2048, none, 0},
      {"one 24000 MB GPU, default reserve", 0, 2048, one, 21952},
      {"configured wins over GPUs", 16000, 2048, one, 16000},
      {"configured without GPUs", 16000, 2048, none, 16000},
      {"negative configured is not configured", -5, 2048, one, 21952},
      {"reserve above total floors at 0", 0, 30000, one, 0},
      {"GPUs summed", 0, 2048, two, 37952},
      {"negative reserve adds", 0, -1000, one, 25000},
      {"extreme reserve does not wrap", 0, std::numeric_limits<int64_t>::min(), one, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vramBudgetMB(c.configured, c.reserved, c.gpus), c.want) << c.name;
  }
  // Two kMax GPUs would overflow the sum; it must clamp to kMax instead.
  EXPECT_EQ(totalVRAMMB({GPU{"", "", kMax, ""}, GPU{"", "", kMax, ""}}), kMax);
}

TEST(DiskBudget, Examples) {
  auto hw = [](int64_t freeMB, int64_t totalMB) {
    capability::Hardware h;
    h.DiskFreeMB = freeMB;
    h.DiskTotalMB = totalMB;
    return h;
  };
  // base holds 10240 MB and 10 percent; with 100000 MB free on a 500000 MB disk the expected 50000
  // means the 10 percent share (50000) is the reserve that counts.
  config::Config base;
  base.DiskReservedMB = 10240;
  base.DiskReservePct = 10;
  config::Config capped = base;
  capped.AutoDownloadMB = 20480;
  config::Config bigCap = base;
  bigCap.AutoDownloadMB = 90000;
  config::Config fixedOnly;
  fixedOnly.DiskReservedMB = 10240;
  config::Config hugePct;
  hugePct.DiskReservePct = kMax;
  config::Config negative;
  negative.DiskReservedMB = -500;
  negative.DiskReservePct = -10;
  // fixedOnly gives 100000 - 10240 = 89760; capped lowers 50000 to 20480 while bigCap's 90000
  // leaves it; free space of 0 or -1 gives 0; the last row expects a reserve of kMax / 10.
  struct Case {
    const char* name;
    capability::Hardware h;
    config::Config s;
    int64_t want;
  } cases[] = {
      {"percent reserve is larger", hw(100000, 500000), base, 50000},
      {"auto-download caps", hw(100000, 500000), capped, 20480},
      {"cap above budget leaves it", hw(100000, 500000), bigCap, 50000},
      {"never negative", hw(30000, 500000), base, 0},
      {"fixed reserve", hw(100000, 500000), fixedOnly, 89760},
      {"no free space", hw(0, 500000), base, 0},
      {"unknown disk", hw(-1, 0), capped, 0},
      {"negative reserves count as none", hw(1000, 5000), negative, 1000},
      {"huge percent clamps the reserve", hw(5000, kMax), hugePct, 0},
      {"huge disk does not overflow", hw(kMax, kMax), base, kMax - kMax / 10},
  };
  for (const auto& c : cases) EXPECT_EQ(diskBudget(c.h, c.s), c.want) << c.name;
}

}  // namespace
}  // namespace calvex::capacity

namespace calvex::capacity {
namespace {

// Returns the same inspection on every call and counts the calls; it never reports free VRAM.
class FixedInspector final : public Inspector {
 public:
  platform::Inspection in;
  int inspections = 0;
  platform::Inspection Inspect(const Context&) override {
    ++inspections;
    return in;
  }
  int64_t DiskFreeMB() override { return in.hardware.DiskFreeMB; }
  std::optional<int64_t> VRAMFreeMB(const Context&) override { return std::nullopt; }
};

TEST(RegisterPayload, FillsRecordFromInspectionAndConfig) {
  FixedInspector insp;
  insp.in.os = {"linux", "", "amd64"};
  insp.in.hardware.GPUs = {GPU{"nvidia", "RTX 4090", 24000, "cuda"}};
  insp.in.hardware.DiskFreeMB = 100000;
  insp.in.hardware.DiskTotalMB = 500000;
  config::Config s;
  s.VRAMReservedMB = 2048;
  s.MaxLoadedModels = 3;
  s.AutoDownloadMB = 20480;
  s.DiskReservedMB = 10240;
  s.DiskReservePct = 10;
  capability::Model m;
  m.ID = "qwen3-8b";

  // 21952 is 24000 minus the 2048 MB reserve; the disk budget is the 50000 left after the reserve,
  // lowered to the 20480 MB auto-download limit.
  auto p = RegisterPayload(Context(), "node-1", "0.14.0", insp, {m}, s);
  EXPECT_EQ(insp.inspections, 1);
  EXPECT_EQ(p.NodeID, "node-1");
  EXPECT_EQ(p.AgentVersion, "0.14.0");
  EXPECT_EQ(p.ProtocolVersion, 22);
  EXPECT_EQ(p.OS.Platform, "linux");
  EXPECT_EQ(p.Hardware.GPUs, insp.in.hardware.GPUs);
  ASSERT_EQ(p.Models.size(), 1u);
  EXPECT_EQ(p.Models[0].ID, "qwen3-8b");
  EXPECT_EQ(p.Capacity.VRAMTotalMB, 21952);
  EXPECT_EQ(p.Capacity.VRAMReservedMB, 2048);
  EXPECT_EQ(p.Capacity.MaxLoadedModels, 3);
  EXPECT_EQ(p.Capacity.AutoDownloadMB, 20480);
  EXPECT_EQ(p.Capacity.DiskBudgetMB, 20480);
  EXPECT_TRUE(p.Capacity.Provisionable);
  EXPECT_EQ(p.Limits.MaxConcurrency, 3);
  EXPECT_EQ(p.Limits.MaxQueue, 0);
  EXPECT_EQ(p.RegionHint, "");

  s.VRAMBudgetMB = 16000;
  auto q = RegisterPayload(Context(), "node-1", "0.14.0", insp, {}, s);
  EXPECT_EQ(q.Capacity.VRAMTotalMB, 16000);
  EXPECT_TRUE(q.Models.empty());
}

}  // namespace
}  // namespace calvex::capacity
