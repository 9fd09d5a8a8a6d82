// Starting llama-server children for real: the test double (every failure it
// can play) and, when this machine has one, the real program with a tiny
// model.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "services/agent/internal/runtime/children/llama_server.h"
#include "packages/process/process_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/runtime/children/children_testing.h"
#include "services/agent/internal/runtime/children/supervisor.h"
#include "services/agent/internal/runtime/gguf/tiny_model_testing.h"
#include "tests/fakes/llama_server.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts this process's open descriptors by listing /proc/self/fd, so TearDown can compare against
// the count taken in SetUp.
int openFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

using testing::noChildrenLeft;

// A load gate that accepts the first acceptFirst calls and refuses the rest. The default never
// refuses here, and the tiny model is expected to be asked for with 0 MB.
struct Gate : LoadGate {
  std::atomic<int> calls{0};
  int acceptFirst = 1 << 30;
  bool AcceptLoad(int64_t sizeMB) override {
    EXPECT_EQ(sizeMB, 0);
    // With acceptFirst = 3, calls 0, 1 and 2 pass and the fourth is refused.
    return calls++ < acceptFirst;
  }
};

struct StartTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("calvex-start-" + std::to_string(::getpid()));
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("debug", {lines});
  config::Config cfg;
  std::vector<std::string> extraEnv;
  PortBook::Source ports;  // net::freeLoopbackPort when empty
  std::string program = calvex::testing::fakeLlamaServerPath();
  HostProcessTable processes{process::testing::hostRunner()};
  std::unique_ptr<PidRegistry> pids;
  std::unique_ptr<ServingPlanner> planner;
  std::unique_ptr<ServerLauncher> launcher;
  int fdsBefore = 0;

  void SetUp() override {
    fs::create_directories(dir / "models");
    runtime::testing::writeTinyLlamaModel((dir / "models" / "m.gguf").string());
    cfg.ModelsDir = (dir / "models").string();
    cfg.LlamaCtxSize = 4096;
    cfg.MaxLoadedModels = 1;
    fdsBefore = openFds();
  }
  // Children are checked first. The launcher, planner and registry are then destroyed in reverse
  // order of creation before descriptors are counted, so any they hold are closed by then.
  void TearDown() override {
    EXPECT_TRUE(noChildrenLeft()) << "a child was left unreaped";
    launcher.reset();
    planner.reset();
    pids.reset();
    EXPECT_EQ(openFds(), fdsBefore) << "a descriptor leaked";
    fs::remove_all(dir);
  }
  // Builds a fresh registry, planner and launcher on each call, replacing earlier ones. extraEnv,
  // ports and program must already be set, since they are read here.
  ServerLauncher& make() {
    pids = std::make_unique<PidRegistry>((dir / "engine-pids").string(), log, processes);
    ServingPlanner::Hooks ph;
    ph.modelPath = [this](const std::string& id) { return (dir / "models" / (id + ".gguf")).string(); };
    planner = std::make_unique<ServingPlanner>(cfg, 0, log, ph);
    ServerHooks hooks;
    hooks.modelPath = ph.modelPath;
    hooks.projectorPath = [](const std::string&) { return std::nullopt; };
    std::vector<std::string> env = process::testing::currentEnvironment().entries();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    hooks.ports = ports;
    launcher = std::make_unique<ServerLauncher>(
        ServerSettings{.binOverride = program, .engineDir = (dir / "engine").string(),
                       .modelsDir = (dir / "models").string(), .sandbox = false, .exeDir = "",
                       .environment = process::Environment(std::move(env))},
        hooks, *planner, *pids, log);
    return *launcher;
  }
  // Counts one record file per live child in engine-pids. A missing directory means none.
  size_t records() {
    if (!fs::exists(dir / "engine-pids")) return 0;
    return std::distance(fs::directory_iterator(dir / "engine-pids"), fs::directory_iterator());
  }
  // Supervises the server and stops it, as the engine does when unloading.
  void stopServed(const std::shared_ptr<LlamaServer>& s) {
    std::jthread sup([&] { superviseServer(Context(), s, {}, *pids, log, realClock()); });
    launcher->stop(*s);
  }
};

TEST_F(StartTest, ReadyAfterLoadingAnswersThenStoppedBySigint) {
  // The double loads for 300 ms and writes its arguments to a file, so the planned command line
  // can be checked as the child received it.
  extraEnv = {"FAKE_LLAMA_LOAD_MS=300", "FAKE_LLAMA_ARGS_LOG=" + (dir / "args").string()};
  auto& l = make();
  auto s = l.startServer(Context(), "m", nullptr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->eng->Health(Context()));
  EXPECT_EQ(records(), 1u);
  auto args = readFile((dir / "args").string());
  ASSERT_TRUE(args);
  EXPECT_NE(args->find("--alias m --n-gpu-layers 999 --jinja --parallel 1 --ctx-size 2048"), std::string::npos)
      << *args;
  EXPECT_NE(lines->text().find(R"("msg":"starting llama-server","model":"m","port":)"), std::string::npos);
  stopServed(*s);
  // done is raised once supervision sees the child end, and by then its record is gone.
  EXPECT_TRUE((*s)->done.raised());
  EXPECT_EQ(records(), 0u);
}

TEST_F(StartTest, FailuresDuringStartupKillAndForgetTheChild) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int gateAccepts;  // -1: no gate
    Duration readyTimeout;
    Duration cancelAfter;  // 0: never
    std::string want;
  } cases[] = {
      {"exits while loading", {"FAKE_LLAMA_LOAD_MS=100", "FAKE_LLAMA_EXIT_AT_START=3"}, -1, 180s, 0s,
       "llama-server for m exited during startup"},
      {"never ready", {"FAKE_LLAMA_LOAD_MS=600000"}, -1, 400ms, 0s, "llama-server for m did not become ready"},
      {"reserve refuses mid-warmup", {"FAKE_LLAMA_LOAD_MS=600000"}, 3, 180s, 0s,
       "llama-server for m: load aborted mid-warmup — VRAM reserve (ADR-0027)"},
      {"caller gives up", {"FAKE_LLAMA_LOAD_MS=600000"}, -1, 180s, 300ms, "context canceled"},
  };
  // Each case fails in its own way: the double exits, nothing is ready within 400 ms, the gate
  // refuses on its fourth call, or the caller cancels after 300 ms. Every case must leave no
  // record and no child.
  for (const auto& c : cases) {
    extraEnv = c.env;
    auto& l = make();
    l.setReadyTimeout(c.readyTimeout);
    Gate gate;
    gate.acceptFirst = c.gateAccepts;
    auto wc = withCancel(Context());
    std::jthread canceller;
    if (c.cancelAfter > 0s) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(c.cancelAfter);
        wc.cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    // A gate is passed only when the case sets gateAccepts. nullptr means no per-load check.
    auto s = l.startServer(wc.ctx, "m", c.gateAccepts >= 0 ? &gate : nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    // Ten seconds bounds every case, including those with 180 s timeouts, so each failure must
    // come from its own cause and not the deadline.
    EXPECT_LT(took, 10s) << c.name;
    EXPECT_EQ(records(), 0u) << c.name;
    EXPECT_TRUE(noChildrenLeft()) << c.name;
  }
}

// A child whose end never shows (stuck in the kernel: a frozen tracer holds
// it back here) does not hold up a start that fails: the child is killed and
// left to its exit watch, and the load returns at its deadline.
TEST_F(StartTest, FailedStartDoesNotWaitForAChildThatNeverEnds) {
  extraEnv = {"FAKE_LLAMA_LOAD_MS=600000"};
  auto& l = make();
  l.setReadyTimeout(1s);
  std::unique_ptr<testing::FrozenTracer> stuck;
  auto started = std::async(std::launch::async, [&] { return l.startServer(Context(), "m", nullptr); });
  // Polls for up to about 2 s for the child's record file, whose stem is its pid, and attaches the
  // FrozenTracer to that pid.
  for (int i = 0; i < 2000 && !stuck; ++i) {
    if (fs::exists(dir / "engine-pids")) {
      for (const auto& e : fs::directory_iterator(dir / "engine-pids")) {
        stuck = std::make_unique<testing::FrozenTracer>(std::stoi(e.path().stem()));
      }
    }
    if (!stuck) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(stuck);
  // Without ptrace the child cannot be held, so the test lets the start finish and skips.
  if (!stuck->attached()) {
    started.wait();
    GTEST_SKIP() << "cannot trace a child here (ptrace refused)";
  }
  // 15 s leaves room for the 1 s ready timeout plus the kill. A start that waited for the child's
  // end would still be blocked here.
  bool returned = started.wait_for(15s) == std::future_status::ready;
  stuck->release();  // lets a hung start go, so the test ends either way
  EXPECT_TRUE(returned) << "the failed start waited for its child to end";
  auto s = started.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "llama-server for m did not become ready");
  EXPECT_EQ(records(), 0u);
}

// The port was free when picked, but another server took it before our
// child could bind it: that server's answers must not pass for our child's.
// Our child gives up on the port and exits; the start fails and leaves the
// other server alone.
TEST_F(StartTest, AnotherServerOnThePortIsNotTakenForOurChild) {
  auto other = calvex::testing::startLlamaServer(
      calvex::testing::fakeLlamaServerPath(), dir.string(),
      {"--model", (dir / "models" / "m.gguf").string(), "--alias", "someone-else"});
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(other->waitReady(Context(), 20s));
  // The book is always offered the other server's port, so our child is told a port already bound.
  ports = [port = other->port()]() -> Result<int> { return port; };
  auto& l = make();
  auto s = l.startServer(Context(), "m", nullptr);
  ASSERT_FALSE(s) << "started on the port of another server";
  // Our child cannot bind and exits. The other server lists someone-else, not m, so its answers
  // never count as ready.
  EXPECT_EQ(s.error().message(), "llama-server for m exited during startup");
  EXPECT_EQ(records(), 0u);
  // The other server must still answer, since a failed start kills only its own child.
  EXPECT_TRUE(OpenAICompatEngine(other->baseURL()).Health(Context()));
}

TEST_F(StartTest, MissingProgramCannotStart) {
  program = (dir / "no-such-server").string();
  auto& l = make();
  auto s = l.startServer(Context(), "m", nullptr);
  ASSERT_FALSE(s);
  // rfind at position 0 checks that the message begins with this prefix.
  EXPECT_EQ(s.error().message().rfind("start llama-server: ", 0), 0u) << s.error().message();
  EXPECT_EQ(records(), 0u);
}

TEST_F(StartTest, RealServerAcceptsThePlannedCommandLineAndStopsOnSigint) {
  program = calvex::testing::realLlamaServerPath();
  // The real program is optional, and the test skips where none is found.
  if (program.empty()) GTEST_SKIP() << "no llama-server on this machine (CALVEX_TEST_LLAMA_SERVER or PATH)";
  auto& l = make();
  auto s = l.startServer(Context(), "m", nullptr);
  ASSERT_TRUE(s) << s.error().message();
  auto t0 = std::chrono::steady_clock::now();
  stopServed(*s);
  // Stopping must finish within 5 s, which shows the real server ends on SIGINT.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "SIGINT did not stop the real server in time";
  EXPECT_EQ(records(), 0u);
}

}  // namespace
}  // namespace calvex::runtime
