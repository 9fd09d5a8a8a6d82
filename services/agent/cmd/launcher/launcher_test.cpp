/*
 * Tests decide, agentBeside and decodeState on tables of cases, then runs the whole Launcher
 * against shell-script agents in a temporary install with a FakeClock. Each script answers version
 * with its version and logs every other run to a file, so a test counts starts by counting lines.
 * The scenarios are a rollback after repeated failed starts, a stop and rollback once probation
 * time runs out, a forwarded stop signal, and a restart after an agent installs and commits an
 * update.
 */
#include "services/agent/cmd/launcher/launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "packages/core/clock_testing.h"
#include "packages/core/files.h"
#include "services/agent/internal/update/rollback_report.h"

namespace calvex::launcher {
namespace {

using update::Pending;

TEST(Decide, CountsStartsAndRunningTimeOfThePendingVersion) {
  const Duration limit = std::chrono::minutes(10);
  const Pending p{"0.15.0", "0.14.0", 1};
  struct Case {
    const char* name;
    std::optional<Pending> pending;
    State state;
    bool rollBack;
    State next;
    Duration budget;
    const char* reason;
  } cases[] = {
      {"nothing pending", std::nullopt, {"0.15.0", 2, 5}, false, {}, Duration::zero(), ""},
      {"first start of a new version", p, {"0.13.0", 3, 600000}, false, {"0.15.0", 1, 0}, limit, ""},
      {"third start", p, {"0.15.0", 2, 60000}, false, {"0.15.0", 3, 60000}, std::chrono::minutes(9), ""},
      {"three starts failed", p, {"0.15.0", 3, 0}, true, {}, Duration::zero(),
       "update 0.15.0 not committed after 3 starts"},
      {"out of time", p, {"0.15.0", 1, 600000}, true, {}, Duration::zero(), "update 0.15.0 not committed within 10m0s"},
      {"damaged counts", p, {"0.15.0", -5, -9}, false, {"0.15.0", 1, 0}, limit, ""},
  };
  // With maxStarts 3 and a 10-minute limit: state {0.15.0, 2, 60000} gives next {0.15.0, 3, 60000}
  // and a 9-minute budget; negative counts are clamped to 0 before the start is counted.
  for (const auto& c : cases) {
    Decision d = decide(c.pending, c.state, 3, limit);
    EXPECT_EQ(d.rollBack, c.rollBack) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    if (!c.rollBack) {
      EXPECT_EQ(d.next, c.next) << c.name;
      EXPECT_EQ(d.budget, c.budget) << c.name;
    }
  }
}

TEST(AgentBeside, FirstLauncherNameBecomesTheAgent) {
  EXPECT_EQ(agentBeside("/opt/c/calvex-launcher"), "/opt/c/calvex");
  EXPECT_EQ(agentBeside("/opt/c/calvex-launcher-darwin-arm64"), "/opt/c/calvex-darwin-arm64");
  EXPECT_EQ(agentBeside("calvex-launcher"), "calvex");
  // Only the file name is matched, so a launcher directory gives no agent path.
  EXPECT_EQ(agentBeside("/opt/calvex-launcher/launcher"), std::nullopt);
}

TEST(State, BrokenFilesCountAsNoState) {
  EXPECT_EQ(decodeState(R"({"version":"0.15.0","starts":2,"probation_ms":5})"), (State{"0.15.0", 2, 5}));
  for (std::string broken : {std::string("{"), std::string("[]"), std::string(R"({"starts":"x"})"),
                             std::string(70000, ' ')}) {
    EXPECT_FALSE(decodeState(broken)) << broken.substr(0, 20);
  }
  EXPECT_EQ(loadState("/nonexistent/dir"), State{});
}

// An install with a launcher, a pending update and a last-known-good copy.
struct Install {
  std::string dir, agent, data;
  Install() {
    char tmpl[] = "/tmp/calvex-launcher-XXXXXX";
    dir = ::mkdtemp(tmpl);
    agent = dir + "/calvex";
    data = dir + "/data";
    (void)makeDirs(data, 0700);
  }
  ~Install() { std::filesystem::remove_all(dir); }
  void write(const std::string& path, const std::string& text) { ASSERT_TRUE(writeFileAtomic(path, text, 0755)); }
  // A stand-in agent: prints version, and for "run" appends a line to
  // runsFile and runs body.
  std::string script(const std::string& version, const std::string& runsFile, const std::string& body) {
    // Each run other than version appends its arguments to runsFile, so the line count is the
    // number of runs.
    return fmt::format("#!/bin/sh\nif [ \"$1\" = version ]; then echo {}; exit 0; fi\necho \"$@\" >> {}\n{}\n",
                       version, runsFile, body);
  }
  int lines(const std::string& path) {
    auto t = readFile(path);
    return t ? static_cast<int>(std::count(t->begin(), t->end(), '\n')) : 0;
  }
  Options options(FakeClock& clock) {
    Options o;
    o.agent = agent;
    o.args = {"run", "--data-dir", data};
    o.dataDir = data;
    o.restartPause = Duration::zero();
    o.clock = &clock;
    return o;
  }
};

TEST(Launcher, RollsBackAnUpdateThatKeepsFailingToStart) {
  Install in;
  FakeClock clock;
  std::string good = in.script("0.14.0", in.dir + "/good.runs", "exit 0");
  in.write(in.agent, in.script("0.15.0", in.dir + "/bad.runs", "exit 3"));
  in.write(in.agent + ".lkg", good);
  ASSERT_TRUE(update::WritePending(in.data, "0.15.0", "0.14.0", 1));

  Launcher l(in.options(clock));
  // Starts 1 to 3 of 0.15.0 exit 3; the fourth decide finds Starts 3 and rolls back, and the
  // restored 0.14.0 exits 0 with nothing pending, so Run returns 0.
  EXPECT_EQ(l.Run(), 0);  // the restored agent stopped cleanly with nothing pending
  EXPECT_EQ(in.lines(in.dir + "/bad.runs"), 3);
  EXPECT_EQ(in.lines(in.dir + "/good.runs"), 1);
  EXPECT_EQ(readFile(in.dir + "/good.runs").value_or(""), "run --data-dir " + in.data + "\n");
  EXPECT_EQ(readFile(in.agent).value_or(""), good);
  EXPECT_EQ(readFile(in.agent + ".lkg").value_or(""), good);
  EXPECT_FALSE(update::ReadPending(in.data));
  EXPECT_FALSE(fileExists(in.data + "/launcher-state.json"));
  EXPECT_FALSE(fileExists(in.agent + ".restore"));
  auto report = update::TakeRollbackReport(in.data);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (update::RollbackReport{"0.15.0", "0.14.0", "update 0.15.0 not committed after 3 starts",
                                             std::chrono::duration_cast<std::chrono::seconds>(
                                                 clock.now().time_since_epoch())
                                                 .count()}));
}

TEST(Launcher, StopsAndRollsBackAnUpdateThatNeverCommits) {
  Install in;
  FakeClock clock;
  std::string good = in.script("0.14.0", in.dir + "/good.runs", "exit 0");
  in.write(in.agent, in.script("0.15.0", in.dir + "/bad.runs", "exec sleep 600"));
  in.write(in.agent + ".lkg", good);
  ASSERT_TRUE(update::WritePending(in.data, "0.15.0", "0.14.0", 1));

  Launcher l(in.options(clock));
  int code = -1;
  std::thread run([&] { code = l.Run(); });
  Context ctx;
  // The first sleep seen is runOnce waiting on the probation budget, so the agent has been
  // started.
  ASSERT_TRUE(clock.waitForSleeps(ctx, 1));  // the agent runs, on probation
  for (int i = 0; i < 2000 && in.lines(in.dir + "/bad.runs") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(loadState(in.data), (State{"0.15.0", 1, 0}));
  // Ten minutes use up the budget: the launcher sends SIGTERM, 600000 ms is added, and the next
  // decide rolls back for time.
  clock.advance(std::chrono::minutes(10));
  run.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(in.lines(in.dir + "/bad.runs"), 1);
  EXPECT_EQ(in.lines(in.dir + "/good.runs"), 1);
  EXPECT_EQ(readFile(in.agent).value_or(""), good);
  auto report = update::TakeRollbackReport(in.data);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Reason, "update 0.15.0 not committed within 10m0s");
  EXPECT_EQ(report->To, "0.14.0");
}

TEST(Launcher, ForwardsStopSignalsAndExitsWithTheAgent) {
  for (int agentCode : {0, 7}) {
    Install in;
    FakeClock clock;
    std::string started = in.dir + "/started";
    std::string trapped = in.dir + "/trapped";
    // The trap is set before trapped is written, so a SIGTERM sent after that line appears makes
    // the script exit with agentCode.
    in.write(in.agent, in.script("0.14.0", started,
                                 fmt::format("trap 'exit {}' TERM\necho >> {}\nwhile :; do sleep 0.05; done",
                                             agentCode, trapped)));
    Launcher l(in.options(clock));
    int code = -1;
    std::thread run([&] { code = l.Run(); });
    for (int i = 0; i < 4000 && in.lines(trapped) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(in.lines(trapped), 1);
    l.signal(SIGTERM);
    run.join();
    EXPECT_EQ(code, agentCode);
    EXPECT_EQ(in.lines(started), 1);  // not restarted
  }
}

TEST(Launcher, RestartsTheAgentWhileAnUpdateIsPending) {
  Install in;
  FakeClock clock;
  // The first run installs "0.15.0" and stops; the new binary commits and
  // then stops cleanly.
  std::string next = in.script("0.15.0", in.dir + "/next.runs", "rm " + in.data + "/update-pending.json; exit 0");
  std::string nextPath = in.dir + "/next";
  in.write(nextPath, next);
  // The first agent writes the marker and moves next over itself. Run then counts a start of
  // 0.15.0 and runs the new binary, which removes the marker and exits, so Run returns 0 with no
  // state file and no report.
  in.write(in.agent, in.script("0.14.0", in.dir + "/first.runs",
                               fmt::format("printf '{{\"version\":\"0.15.0\",\"previous_version\":\"0.14.0\","
                                           "\"installed_at\":1}}' > {}/update-pending.json; mv {} {}; exit 0",
                                           in.data, nextPath, in.agent)));
  Launcher l(in.options(clock));
  EXPECT_EQ(l.Run(), 0);
  EXPECT_EQ(in.lines(in.dir + "/first.runs"), 1);
  EXPECT_EQ(in.lines(in.dir + "/next.runs"), 1);
  EXPECT_FALSE(fileExists(in.data + "/launcher-state.json"));
  EXPECT_FALSE(update::TakeRollbackReport(in.data));
}

}  // namespace
}  // namespace calvex::launcher
