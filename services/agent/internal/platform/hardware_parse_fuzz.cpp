// Feeds arbitrary bytes to every parser of tool output and cached files the
// inspector reads: nvidia-smi's csv, the kernel's cpuinfo and meminfo, the
// disk speed cache.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/agent/internal/platform/disk.h"
#include "services/agent/internal/platform/nvidia.h"
#include "services/agent/internal/platform/sysinfo.h"
#include "packages/core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace calvex::platform;
  for (const auto& g : parseGPUList(in)) {
    if (g.Vendor != "nvidia") __builtin_trap();
  }
  (void)parseFreeVRAM(in);
  (void)parseProcessVRAM(in, 1234);
  (void)parseCpuinfoModel(in);
  if (parseMeminfoTotalBytes(in) < 0) __builtin_trap();
  if (auto s = parseDiskBench(in)) {
    if (parseDiskBench(encodeDiskBench(*s)) != s) __builtin_trap();
  }
  if (calvex::truncateChars(in, 200).size() > in.size()) __builtin_trap();
  return 0;
}
