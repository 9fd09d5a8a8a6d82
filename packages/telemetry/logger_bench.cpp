// Cost of one job-style log line (bound request and model, a few attributes)
// to a destination that drops it, and of a line below the threshold.
#include <benchmark/benchmark.h>

#include "packages/telemetry/logger.h"

using namespace calvex::telemetry;

namespace {
class Null : public LogWriter {
 public:
  bool write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return true;
  }
};
}  // namespace

static void BM_JobLine(benchmark::State& state) {
  Logger log = newLoggerTo("info", {std::make_shared<Null>()});
  Logger job = log.with({{"request_id", "req-0123456789abcdef"}, {"model", "qwen2.5-7b-instruct"}});
  for (auto _ : state) {
    job.info("job finished", {{"tokens", 512}, {"elapsed", std::chrono::milliseconds(1234)},
                              {"finish_reason", "stop"}});
  }
}
BENCHMARK(BM_JobLine);

static void BM_DebugLineFiltered(benchmark::State& state) {
  Logger log = newLoggerTo("info", {std::make_shared<Null>()});
  for (auto _ : state) log.debug("read dispatch failed", {{"err", "EOF"}});
}
BENCHMARK(BM_DebugLineFiltered);

BENCHMARK_MAIN();
