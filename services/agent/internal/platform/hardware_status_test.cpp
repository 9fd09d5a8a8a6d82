/*
 * Checks the status text against exact expected strings, and checks that a failed write comes back
 * as an error. machine() gives a base inspection with no GPUs and no disk speed, and each test
 * adds only what it checks.
 */
#include <gtest/gtest.h>

#include "services/agent/internal/platform/hardware_status.h"

namespace calvex::platform {
namespace {

using capability::GPU;

// No GPUs, no detect error and both disk speeds at 0, so the optional gpu, gpu_error and
// disk_speed lines stay absent unless a test sets them.
Inspection machine() {
  Inspection in;
  in.os = {"linux", "", "amd64"};
  in.hardware.CPU = {"AMD EPYC 7B13", 2};
  in.hardware.RAMMB = 7951;
  in.hardware.DiskFreeMB = 81000;
  in.hardware.DiskTotalMB = 257000;
  in.hardware.DiskType = "SSD";
  return in;
}

TEST(StatusText, NoGPUNotEnrolledNoSpeed) {
  // enrolled is false, so the node id "ignored" must not show up in the text.
  StatusHeader h{"wss://hub.example/ws", "/var/lib/calvex", false, "ignored", "SHA256:abc"};
  EXPECT_EQ(statusText(h, machine()),
            "hub:        wss://hub.example/ws\n"
            "data_dir:   /var/lib/calvex\n"
            "enrolled:   false\n"
            "fingerprint:SHA256:abc\n"
            "os:         linux/amd64\n"
            "cpu:        AMD EPYC 7B13 (2 cores)\n"
            "ram_mb:     7951\n"
            "gpu:        none detected (set CALVEX_VRAM_BUDGET_MB to advertise a VRAM budget)\n"
            "disk:       81000 MB free / 257000 MB total (SSD)\n");
}

TEST(StatusText, EveryOptionalLine) {
  StatusHeader h{"wss://hub", "d", true, "node-7", "fp"};
  Inspection in = machine();
  // Two supported GPUs print in list order, followed by the unsupported one with its own wording.
  in.hardware.GPUs = {GPU{"nvidia", "RTX 4090", 24564, "cuda"}, GPU{"nvidia", "L4", 23034, "cuda"}};
  in.hardware.GPUsUnsupported = {GPU{"amd", "Radeon Pro 5500M", 8192, ""}};
  in.hardware.GPUDetectError = "nvidia-smi timed out after 5s";
  // Read 0 with write 1 checks that one nonzero speed is enough to print the speed line with both
  // values.
  in.hardware.DiskReadMBps = 0;
  in.hardware.DiskWriteMBps = 1;
  EXPECT_EQ(statusText(h, in),
            "hub:        wss://hub\n"
            "data_dir:   d\n"
            "enrolled:   true\n"
            "node_id:    node-7\n"
            "fingerprint:fp\n"
            "os:         linux/amd64\n"
            "cpu:        AMD EPYC 7B13 (2 cores)\n"
            "ram_mb:     7951\n"
            "gpu:        nvidia RTX 4090, 24564 MB VRAM (cuda)\n"
            "gpu:        nvidia L4, 23034 MB VRAM (cuda)\n"
            "gpu:        amd Radeon Pro 5500M, 8192 MB VRAM (unsupported \u2014 not used for inference)\n"
            "gpu_error:  nvidia-smi timed out after 5s\n"
            "disk:       81000 MB free / 257000 MB total (SSD)\n"
            "disk_speed: ~0 MB/s read, ~1 MB/s write\n");
}

TEST(StatusText, UnsupportedOnlyStillSaysNoneDetected) {
  Inspection in = machine();
  in.hardware.GPUsUnsupported = {GPU{"amd", "X", 4096, ""}};
  // A default header is enough here; only the GPU lines are searched for.
  std::string t = statusText(StatusHeader{}, in);
  EXPECT_NE(t.find("gpu:        none detected"), std::string::npos);
  EXPECT_NE(t.find("gpu:        amd X, 4096 MB VRAM (unsupported"), std::string::npos);
}

TEST(StatusText, WriteFailureIsAnError) {
  // A fixed inspector returns machine() without running tools or touching disks, so only the write
  // path is tested.
  struct Fixed final : Inspector {
    Inspection Inspect(const Context&) override { return machine(); }
    int64_t DiskFreeMB() override { return 0; }
    std::optional<int64_t> VRAMFreeMB(const Context&) override { return std::nullopt; }
  } insp;
  // Writes to /dev/full fail with ENOSPC, which writeStatus must report with a message that names
  // the operation.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  auto st = writeStatus(full, StatusHeader{}, insp, Context());
  std::fclose(full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write status: No space left on device");
}

}  // namespace
}  // namespace calvex::platform
