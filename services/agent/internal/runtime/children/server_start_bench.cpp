// Time from startServer to a child answering, with the real llama-server and
// the tests' tiny model: probing fast at first (50 ms, doubling to 1 s)
// against probing once a second. The server is found through
// CALVEX_TEST_LLAMA_SERVER or on PATH.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "packages/process/process_testing.h"
#include "services/agent/internal/runtime/children/llama_server.h"
#include "services/agent/internal/runtime/children/supervisor.h"
#include "services/agent/internal/runtime/gguf/tiny_model_testing.h"
#include "tests/fakes/llama_server.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each iteration times one startServer call through to a ready child. The stop that follows runs
// with timing paused, so only startup is measured.
void startToReady(benchmark::State& state) {
  const std::string program = calvex::testing::realLlamaServerPath();
  if (program.empty()) {
    state.SkipWithError("no llama-server (set CALVEX_TEST_LLAMA_SERVER)");
    return;
  }
  // The process id in the name keeps this run's models directory apart from another process's.
  fs::path dir = fs::temp_directory_path() / ("calvex-start-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "models");
  testing::writeTinyLlamaModel((dir / "models" / "m.gguf").string());
  config::Config cfg;
  cfg.ModelsDir = (dir / "models").string();
  cfg.LlamaCtxSize = 2048;
  cfg.MaxLoadedModels = 1;
  telemetry::Logger log;
  HostProcessTable processes(process::testing::hostRunner());
  PidRegistry pids("", log, processes);
  ServingPlanner::Hooks ph;
  ph.modelPath = [&](const std::string& id) { return (dir / "models" / (id + ".gguf")).string(); };
  ServingPlanner planner(cfg, 0, log, ph);
  ServerHooks hooks;
  hooks.modelPath = ph.modelPath;
  hooks.projectorPath = [](const std::string&) { return std::nullopt; };
  ServerLauncher launcher(ServerSettings{.binOverride = program, .engineDir = "", .modelsDir = cfg.ModelsDir,
                                         .sandbox = false, .exeDir = "",
                                         .environment = process::testing::currentEnvironment()},
                          hooks, planner, pids, log);
  // Argument 1 swaps in a fixed 1 s probe gap. Argument 0 keeps the launcher's own schedule, which
  // the label calls 50 ms doubling to 1 s.
  if (state.range(0) == 1) launcher.setProbeGaps(1s, 1s);

  for (auto _ : state) {
    auto s = launcher.startServer(Context(), "m", nullptr);
    state.PauseTiming();
    // A failed start ends the whole benchmark with its error instead of timing further tries.
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    // stop runs while a supervisor watches the server, as in the tests, so the child is reaped.
    // The jthread joins when the loop body ends.
    std::jthread sup([&] { superviseServer(Context(), *s, {}, pids, log, realClock()); });
    launcher.stop(**s);
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) == 1 ? "probe every 1 s" : "probe 50 ms doubling to 1 s");
  fs::remove_all(dir);
}

// Ten wall-clock iterations per schedule, reported in milliseconds. Real time matters because
// startup is spent waiting on another process, not on this thread's CPU.
BENCHMARK(startToReady)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace calvex::runtime

BENCHMARK_MAIN();
