/*
 * Pins the exact JSON each capability record encodes to: key order, which empty fields are left
 * out and which are still written as zero or null, and that a hardware record decodes back equal
 * to itself.
 */
#include <gtest/gtest.h>

#include "packages/capability/capability.h"

namespace calvex::capability {
namespace {

TEST(Capability, HardwareWithoutGpuWritesNullAndOmitsEmptyKeys) {
  Hardware h;
  h.CPU = {"Apple M2", 8};
  h.RAMMB = 16384;
  h.DiskFreeMB = 0;
  // With no GPUs the gpus key is written as null rather than omitted, disk_free_mb is written even
  // at zero, and the empty disk type is left out.
  EXPECT_EQ(json::encode(h), R"({"cpu":{"model":"Apple M2","cores":8},"ram_mb":16384,"gpus":null,"disk_free_mb":0})");
  h.GPUs.push_back({"nvidia", "RTX 4090", 24564, "cuda"});
  h.DiskType = "ssd";
  EXPECT_EQ(json::encode(h),
            R"({"cpu":{"model":"Apple M2","cores":8},"ram_mb":16384,)"
            R"("gpus":[{"vendor":"nvidia","model":"RTX 4090","vram_mb":24564,"api":"cuda"}],)"
            R"("disk_free_mb":0,"disk_type":"ssd"})");
  auto back = json::decode<Hardware>(json::encode(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(Capability, ModelKeysInOrderWithOmissions) {
  Model m;
  m.ID = "echo/echo-1";
  m.Engine = "echo";
  m.Type = kModelChat;
  m.Ctx = 8192;
  m.MaxConcurrency = 4;
  m.Features = {"chat"};
  m.Loaded = true;
  EXPECT_EQ(json::encode(m),
            R"({"id":"echo/echo-1","engine":"echo","type":"chat","ctx":8192,"max_concurrency":4,)"
            R"("features":["chat"],"loaded":true})");
  // A default model keeps only its three string keys, written empty; its zero numbers, empty
  // feature list and false flag are all dropped.
  EXPECT_EQ(json::encode(Model{}), R"({"id":"","engine":"","type":""})");
}

TEST(Capability, CapacityLimitsProvStatus) {
  EXPECT_EQ(json::encode(Capacity{}), R"({"vram_total_mb":0,"vram_reserved_mb":0,"max_loaded_models":0})");
  EXPECT_EQ(json::encode(Capacity{1, 2, 3, 4, 5, true}),
            R"({"vram_total_mb":1,"vram_reserved_mb":2,"max_loaded_models":3,"auto_download_mb":4,)"
            R"("disk_budget_mb":5,"provisionable":true})");
  EXPECT_EQ(json::encode(Limits{}), R"({"max_concurrency":0,"max_queue":0})");
  EXPECT_EQ(json::encode(ProvStatus{"m", kPhaseDownloading, 0, 0}), R"({"model":"m","phase":"downloading"})");
  EXPECT_EQ(json::encode(OS{"darwin", "14.5", "arm64"}), R"({"platform":"darwin","version":"14.5","arch":"arm64"})");
}

}  // namespace
}  // namespace calvex::capability
