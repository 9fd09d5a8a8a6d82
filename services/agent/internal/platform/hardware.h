// HardwareInspector: what the machine is, as the hub and `agent status`
// see it: OS, CPU, memory, NVIDIA GPUs, the data directory's disk and its
// speed.
//
// Inspection never fails: a figure that cannot be had is 0 or empty, and
// only GPU detection reports a problem (in GPUDetectError). Inspect may take
// seconds: nvidia-smi is allowed 5 s, and once a week the disk is measured.
// All members are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/process/command.h"
#include "services/agent/internal/platform/disk.h"
#include "packages/capability/capability.h"
#include "services/agent/internal/platform/nvidia.h"
#include "services/agent/internal/platform/sysinfo.h"

namespace calvex::platform {

struct Inspection {
  capability::OS os;
  capability::Hardware hardware;
};

// What registration, heartbeats and the local status need of the machine;
// tests substitute their own.
class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual Inspection Inspect(const Context& ctx) = 0;
  // Free MB of the data directory's file system.
  virtual int64_t DiskFreeMB() = 0;
  // Free VRAM over all GPUs; nullopt when it cannot be told.
  virtual std::optional<int64_t> VRAMFreeMB(const Context& ctx) = 0;
};

class HardwareInspector final : public Inspector {
 public:
  // The outside world the inspector asks; every member but the runner may
  // be left at its default, the real one.
  struct Deps {
    process::CommandRunner* runner = nullptr;  // for nvidia-smi (and sysctl); required
    const HostFacts* facts = nullptr;          // CPU and memory
    const Clock* clock = nullptr;              // the disk cache's age
    Duration nvidiaLimit = kNvidiaTimeout;
    int64_t diskBenchBytes = kDiskBenchBytes;
  };

  // dataDir: the agent's data directory ("." when empty); all disk figures
  // are for the file system holding it. The runner must outlive the
  // inspector.
  HardwareInspector(std::string dataDir, process::CommandRunner& runner);
  HardwareInspector(std::string dataDir, Deps deps);

  Inspection Inspect(const Context& ctx) override;
  int64_t DiskFreeMB() override;
  std::optional<int64_t> VRAMFreeMB(const Context& ctx) override;

  const std::string& dataDir() const { return dataDir_; }

 private:
  std::string dataDir_;
  Deps deps_;
  std::unique_ptr<HostFacts> ownFacts_;
};

}  // namespace calvex::platform
