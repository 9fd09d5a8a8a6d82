#include "services/agent/internal/runtime/children/supervisor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "packages/core/clock.h"
#include "packages/core/clock_testing.h"
#include "packages/process/process_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/runtime/children/children_testing.h"
#include "services/agent/internal/runtime/children/llama_server.h"

namespace calvex::runtime {
namespace {

using namespace std::chrono_literals;

// A server whose process is the given shell script, in its own group,
// watched for its end as the launcher does.
std::shared_ptr<LlamaServer> serverRunning(const std::string& script) {
  auto s = std::make_shared<LlamaServer>();
  s->id = "m1";
  s->server = "llama-server";
  auto p = process::Process::spawn(
      {.path = "/bin/sh", .args = {"-c", script}, .newProcessGroup = true, .dieWithParent = true});
  EXPECT_TRUE(p) << p.error().message();
  s->cmd = std::move(*p);
  EXPECT_TRUE(watchExit(s));
  return s;
}

// True once the process ignores SIGINT (its shell has run `trap '' INT`).
bool ignoresSigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
  }
  return false;
}

struct SupervisorTest : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("debug", {lines});
  HostProcessTable processes{process::testing::hostRunner()};
  PidRegistry pids{"", log, processes};
  config::Config cfg;
  ServingPlanner planner{cfg, 0, log, ServingPlanner::Hooks()};
  ServerLauncher launcher{{}, {}, planner, pids, log, clock};
  Cancelable life = withCancel(Context());
  std::mutex mu;
  std::vector<std::string> loads;
  std::vector<bool> loadResults;  // consumed in order; failure once they run out
  std::shared_ptr<Child> removed;
  std::function<bool(const Context&)> probe;  // none: the child is never probed

  SupervisorHooks hooks() {
    return {.removeIfCurrent = [this](const std::shared_ptr<Child>& s) {
              std::lock_guard lk(mu);
              removed = s;
            },
            .load = [this](const Context&, const std::string& id) -> Status {
              std::lock_guard lk(mu);
              loads.push_back(id);
              bool okNow = loads.size() <= loadResults.size() && loadResults[loads.size() - 1];
              if (okNow) return ok();
              return fail(errorf("llama-server for {} exited during startup", id));
            },
            .probe = probe};
  }
  std::jthread supervise(std::shared_ptr<LlamaServer> s) {
    return std::jthread([this, s] { superviseServer(life.ctx, s, hooks(), pids, log, clock); });
  }
  size_t loadCount() {
    std::lock_guard lk(mu);
    return loads.size();
  }
};

TEST_F(SupervisorTest, CrashRespawnsAtFiveTenFifteenSecondsThenGivesUp) {
  auto s = serverRunning("exit 3");
  auto t = supervise(s);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.waitForSleeps(Context(), n));
    EXPECT_EQ(loadCount(), size_t(n - 1)) << "a respawn came before its pause";
    clock.advance(n * 5s);
  }
  t.join();
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{5s, 10s, 15s}));
  EXPECT_EQ(loadCount(), 3u);
  EXPECT_TRUE(s->done.raised());
  EXPECT_EQ(removed.get(), s.get());
  EXPECT_EQ(lines->count(R"("msg":"llama-server exited unexpectedly; respawning","model":"m1","err":"exit status 3")"),
            1u);
  EXPECT_EQ(lines->count("engine respawn failed"), 3u);
  EXPECT_EQ(lines->count(R"("level":"ERROR","msg":"engine respawn gave up — model unloaded until next hub request")"),
            1u);
}

TEST_F(SupervisorTest, SecondAttemptSucceeds) {
  loadResults = {false, true};
  auto s = serverRunning("kill -9 $$");
  auto t = supervise(s);
  ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
  clock.advance(5s);
  ASSERT_TRUE(clock.waitForSleeps(Context(), 2));
  clock.advance(10s);
  t.join();
  EXPECT_EQ(loadCount(), 2u);
  EXPECT_EQ(lines->count(R"("err":"signal: killed")"), 1u);
  EXPECT_EQ(lines->count(R"("msg":"engine respawned","model":"m1","attempt":2)"), 1u);
}

TEST_F(SupervisorTest, EngineClosingEndsTheRespawnWait) {
  auto s = serverRunning("exit 1");
  auto t = supervise(s);
  ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
  life.cancel();
  t.join();
  EXPECT_EQ(loadCount(), 0u);
}

TEST_F(SupervisorTest, StopNeverRespawnsAndKillsAChildIgnoringSigint) {
  auto s = serverRunning("trap '' INT; exec sleep 30");
  // A SIGINT that came before the trap would end the shell.
  for (int i = 0; i < 5000 && !ignoresSigint(s->cmd.pid()); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ignoresSigint(s->cmd.pid()));
  auto t = supervise(s);
  std::jthread stopper([&] { launcher.stop(*s); });
  ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
  EXPECT_EQ(clock.sleeps()[0], 5s);
  EXPECT_FALSE(s->done.raised()) << "SIGINT should have been ignored";
  clock.advance(5s);
  stopper.join();
  t.join();
  EXPECT_TRUE(s->done.raised());
  EXPECT_EQ(loadCount(), 0u);
  EXPECT_EQ(lines->count("respawn"), 0u);
  EXPECT_TRUE(testing::noChildrenLeft());
}

TEST_F(SupervisorTest, StopOfAChildThatHonoursSigintTakesNoGrace) {
  auto s = serverRunning("exec sleep 30");
  auto t = supervise(s);
  launcher.stop(*s);
  t.join();
  EXPECT_TRUE(s->done.raised());
  EXPECT_TRUE(clock.sleeps().size() <= 1u);
  EXPECT_EQ(loadCount(), 0u);
}

// A child that stops answering while a job waits on it (stopped, or hung in
// a driver: it still accepts connections, so the job would wait for ever)
// is killed 30 s after it was last heard from, even when the job gave up
// meanwhile, and is brought back like a crashed one.
TEST_F(SupervisorTest, SilentChildWithAJobWaitingIsKilledAndRespawned) {
  std::atomic<int> probes{0};
  probe = [&](const Context&) {
    ++probes;
    return false;
  };
  loadResults = {true};
  auto s = serverRunning("exec sleep 600");
  auto t = supervise(s);
  { auto job = s->beginRequest(); }  // a job that the hub then reset
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(clock.waitForSleeps(Context(), n));
    EXPECT_EQ(clock.sleeps().back(), 5s);
    EXPECT_FALSE(s->done.raised()) << "killed after only " << (n - 1) * 5 << " s";
    clock.advance(5s);
  }
  // Killed: its end is seen, and the respawn comes 5 s later.
  ASSERT_TRUE(clock.waitForSleeps(Context(), 7));
  EXPECT_TRUE(s->done.raised());
  EXPECT_EQ(s->exitText(), "signal: killed");
  EXPECT_EQ(probes, 6);
  clock.advance(5s);
  t.join();
  EXPECT_EQ(loadCount(), 1u);
  EXPECT_EQ(lines->count(R"("msg":"llama-server stopped answering; killing it","model":"m1","silent_s":30)"), 1u);
  EXPECT_EQ(lines->count(R"("msg":"llama-server exited unexpectedly; respawning","model":"m1","err":"signal: killed")"),
            1u);
}

// Busy is not hung: answers to the probe, or pieces of answers that jobs
// get while the probe goes unanswered, keep the child; an idle child is not
// probed at all.
TEST_F(SupervisorTest, AnsweringChildIsKeptAndAnIdleOneNotProbed) {
  std::atomic<bool> answer{true};
  std::atomic<int> probes{0};
  probe = [&](const Context&) {
    ++probes;
    return answer.load();
  };
  auto s = serverRunning("exec sleep 600");
  auto t = supervise(s);
  {
    auto job = s->beginRequest();
    ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
    answer = false;
    for (int n = 1; n <= 12; ++n) {  // a minute of streaming, the probe unanswered
      ASSERT_TRUE(clock.waitForSleeps(Context(), n));
      s->noteAnswer(clock.steadyNow());
      clock.advance(5s);
    }
    // The twelfth probe went unanswered too; the probe answers again and the
    // job ends only once the next round has begun.
    ASSERT_TRUE(clock.waitForSleeps(Context(), 13));
    answer = true;
  }
  // The probe answered with no job left: idle again, and no more probes.
  clock.advance(5s);
  for (int i = 0; i < 100 && clock.sleeps().size() < 14; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock.sleeps().size(), 13u);
  EXPECT_EQ(probes, 13);
  EXPECT_FALSE(s->done.raised());
  EXPECT_EQ(lines->count("stopped answering"), 0u);
  life.cancel();
  t.join();
  EXPECT_EQ(loadCount(), 0u);
  (void)s->cmd.signal(SIGKILL);
}

}  // namespace
}  // namespace calvex::runtime
