// What the operating system says about the machine: OS and architecture
// names, CPU model, logical CPUs, memory.
//
// HostFacts is the seam between the inspector and each system's sources:
// DarwinHostFacts asks sysctl (through a command runner, so tests can put a
// fake sysctl on PATH), LinuxHostFacts reads the kernel's /proc files.
// defaultHostFacts() picks the one for the system the agent was built for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/process/command.h"

namespace calvex::platform {

// The build's operating system and architecture as the hub names them:
// "darwin" or "linux"; "amd64" or "arm64".
std::string_view hostPlatform();
std::string_view hostArch();

class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // The CPU's model name, trimmed; empty when unknown.
  virtual std::string cpuModel(const Context& ctx) const = 0;
  // Logical CPUs this process may run on; at least 1.
  virtual int64_t logicalCPUs() const = 0;
  // Physical memory in bytes; 0 when unknown.
  virtual int64_t memoryBytes(const Context& ctx) const = 0;
};

// macOS: "sysctl -n machdep.cpu.brand_string" and "sysctl -n hw.memsize".
class DarwinHostFacts final : public HostFacts {
 public:
  explicit DarwinHostFacts(process::CommandRunner& runner) : runner_(runner) {}
  std::string cpuModel(const Context& ctx) const override;
  int64_t logicalCPUs() const override;
  int64_t memoryBytes(const Context& ctx) const override;

 private:
  process::CommandRunner& runner_;
};

// Linux: "model name" of /proc/cpuinfo, "MemTotal" of /proc/meminfo, the
// scheduler's CPU affinity. procDir lets tests point at fixture files.
class LinuxHostFacts final : public HostFacts {
 public:
  explicit LinuxHostFacts(std::string procDir = "/proc") : procDir_(std::move(procDir)) {}
  std::string cpuModel(const Context& ctx) const override;
  int64_t logicalCPUs() const override;
  int64_t memoryBytes(const Context& ctx) const override;

 private:
  std::string procDir_;
};

// runner (for sysctl on macOS) must outlive the facts.
std::unique_ptr<HostFacts> defaultHostFacts(process::CommandRunner& runner);

// "sysctl -n <name>", or empty on any error.
std::string sysctl(const Context& ctx, process::CommandRunner& runner, const std::string& name);

// Parsers of the kernel's text files.
std::string parseCpuinfoModel(std::string_view cpuinfo);
int64_t parseMeminfoTotalBytes(std::string_view meminfo);

}  // namespace calvex::platform
