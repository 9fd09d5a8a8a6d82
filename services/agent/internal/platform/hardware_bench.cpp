// Inspect with a warm disk-speed cache, as `agent status` and every
// registration run it on a machine without NVIDIA tools.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "packages/process/process_testing.h"
#include "packages/core/temp_dir_testing.h"
#include "services/agent/internal/platform/hardware.h"

namespace {

using namespace calvex;

void BM_InspectWarmCache(benchmark::State& state) {
  TempDir dir("calvex-hwbench");
  platform::HardwareInspector insp(dir.str(), process::testing::hostRunner());
  insp.Inspect(Context());  // measures the disk once and caches it
  for (auto _ : state) benchmark::DoNotOptimize(insp.Inspect(Context()));
}
BENCHMARK(BM_InspectWarmCache)->Unit(benchmark::kMicrosecond);

void BM_DiskFreeMB(benchmark::State& state) {
  platform::HardwareInspector insp(std::filesystem::temp_directory_path().string(), process::testing::hostRunner());
  for (auto _ : state) benchmark::DoNotOptimize(insp.DiskFreeMB());
}
BENCHMARK(BM_DiskFreeMB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
