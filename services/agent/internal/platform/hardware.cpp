/*
 * Gathers the machine description behind the Inspector interface. CPU and memory come from
 * HostFacts, GPUs come through the runner, and disk capacity and cached speed are for the data
 * directory. The constructors fill in real defaults for any dependency left null.
 */
#include "services/agent/internal/platform/hardware.h"

#include <cassert>

#include "packages/core/units.h"

namespace calvex::platform {

HardwareInspector::HardwareInspector(std::string dataDir, process::CommandRunner& runner)
    : HardwareInspector(std::move(dataDir), Deps{.runner = &runner}) {}

HardwareInspector::HardwareInspector(std::string dataDir, Deps deps)
    : dataDir_(dataDir.empty() ? "." : std::move(dataDir)), deps_(deps) {
  assert(deps_.runner);
  if (!deps_.clock) deps_.clock = &realClock();
  // With no facts given, the inspector owns defaultHostFacts and points deps_.facts at it, so
  // ownFacts_ must live as long as deps_.facts is used.
  if (!deps_.facts) {
    ownFacts_ = defaultHostFacts(*deps_.runner);
    deps_.facts = ownFacts_.get();
  }
}

Inspection HardwareInspector::Inspect(const Context& ctx) {
  Inspection r;
  r.os.Platform = std::string(hostPlatform());
  r.os.Arch = std::string(hostArch());

  capability::Hardware& hw = r.hardware;
  hw.CPU.Model = deps_.facts->cpuModel(ctx);
  // An empty CPU model falls back to the architecture name, so the field is filled whenever the
  // arch is.
  if (hw.CPU.Model.empty()) hw.CPU.Model = r.os.Arch;
  hw.CPU.Cores = deps_.facts->logicalCPUs();
  hw.RAMMB = deps_.facts->memoryBytes(ctx) / kMB;

  GPUDetection gpus = nvidiaGPUs(ctx, *deps_.runner, deps_.nvidiaLimit);
  hw.GPUs = std::move(gpus.gpus);
  hw.GPUDetectError = std::move(gpus.error);

  DiskCapacity cap = readDiskCapacity(dataDir_);
  hw.DiskTotalMB = cap.totalMB;
  hw.DiskFreeMB = cap.availableMB;
  // DiskType is always "SSD"; it is not detected.
  hw.DiskType = "SSD";
  DiskSpeed speed = diskBenchCached(dataDir_, *deps_.clock, deps_.diskBenchBytes);
  hw.DiskReadMBps = speed.readMBps;
  hw.DiskWriteMBps = speed.writeMBps;
  return r;
}

int64_t HardwareInspector::DiskFreeMB() { return readDiskCapacity(dataDir_).availableMB; }

std::optional<int64_t> HardwareInspector::VRAMFreeMB(const Context& ctx) {
  return NvidiaFreeVRAMMB(ctx, *deps_.runner, deps_.nvidiaLimit);
}

}  // namespace calvex::platform
