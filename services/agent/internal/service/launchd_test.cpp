/*
 * Tests the exact plist text, the parsing of "launchctl list" lines and output, and Launchd
 * against a fake launchctl. The fake is configured through environment variables: a state
 * directory, a log of calls, and settings that make bootstrap or kickstart fail, keep the job
 * listed after bootout, or set its PID and last exit status. The fake clock returns every sleep at
 * once and records it, so the unload waits can be counted.
 */
#include "services/agent/internal/service/launchd.h"

#include <algorithm>
#include <filesystem>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "services/agent/internal/service/service_testing.h"

namespace calvex::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeToolTest;

TEST(Plist, ExactTextEscapesOnlyAmpersandAndAngleBrackets) {
  // The program path and the env values contain &, <, >, quotes, apostrophes and spaces; only the
  // first three may change.
  JobSpec spec{.program = "/opt/R&D <x>/calvex",
               .args = {"run"},
               .env = {{"CALVEX_HUB_URL", "wss://hub.example/a?x=1&y=<2>"},
                       {"CALVEX_lower", "1"},
                       {"CALVEX_LOG_LEVEL", "say \"hi\" 'there'"},
                       {"CALVEX_DATA_DIR", "/data dir"}},
               .workingDir = "/data dir"};
  // The expected text lists the variables in byte order (DATA, HUB, LOG, lower), not in the order
  // given in spec.
  EXPECT_EQ(renderPlist(spec), R"plist(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>ai.calvex.agent</string>
  <key>ProgramArguments</key>
  <array>
    <string>/opt/R&amp;D &lt;x&gt;/calvex</string>
    <string>run</string>
  </array>
  <key>EnvironmentVariables</key>
  <dict>
    <key>CALVEX_DATA_DIR</key>
    <string>/data dir</string>
    <key>CALVEX_HUB_URL</key>
    <string>wss://hub.example/a?x=1&amp;y=&lt;2&gt;</string>
    <key>CALVEX_LOG_LEVEL</key>
    <string>say "hi" 'there'</string>
    <key>CALVEX_lower</key>
    <string>1</string>
  </dict>
  <key>WorkingDirectory</key>
  <string>/data dir</string>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <true/>
  <key>ProcessType</key>
  <string>Background</string>
</dict>
</plist>
)plist");

  // No environment and no working directory: their entries are left out.
  EXPECT_EQ(renderPlist(JobSpec{.program = "/a", .args = {"run"}}),
            R"plist(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>ai.calvex.agent</string>
  <key>ProgramArguments</key>
  <array>
    <string>/a</string>
    <string>run</string>
  </array>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <true/>
  <key>ProcessType</key>
  <string>Background</string>
</dict>
</plist>
)plist");
}

TEST(LaunchctlList, IntegerLines) {
  struct Case {
    std::string_view line, key;
    std::optional<int64_t> want;
  };
  // A line with leading space fails because parseLaunchctlList trims lines before calling
  // launchctlInt; the overflowing case shows that parseInt64 rejects out-of-range values.
  const Case cases[] = {
      {"\"PID\" = 123;", "PID", 123},
      {"\"PID\" = 123", "PID", 123},
      {"\"PID\" =   -7 ;", "PID", -7},
      {"\"LastExitStatus\" = 256;", "LastExitStatus", 256},
      {"\"PID\" = 12;;", "PID", std::nullopt},  // one ";" only
      {"\"PID\"=12;", "PID", std::nullopt},
      {" \"PID\" = 12;", "PID", std::nullopt},  // lines are trimmed by the caller
      {"\"PIDX\" = 1;", "PID", std::nullopt},
      {"PID = 1;", "PID", std::nullopt},
      {"\"PID\" = abc;", "PID", std::nullopt},
      {"\"PID\" = 1.5;", "PID", std::nullopt},
      {"\"PID\" = ;", "PID", std::nullopt},
      {"\"PID\" = 99999999999999999999;", "PID", std::nullopt},
      {"\"Label\" = \"ai.calvex.agent\";", "PID", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(launchctlInt(c.line, c.key), c.want) << c.line;
}

TEST(LaunchctlList, RunningPIDAndLastExitInEitherOrder) {
  struct Case {
    std::string_view output;
    bool running;
    int64_t pid;
    std::string detail;
  };
  // These cases cover both orders of PID and LastExitStatus, CRLF line ends, a PID of "none", and
  // output with neither key; empty output gives a default status.
  const Case cases[] = {
      {"{\n\t\"LastExitStatus\" = 0;\n\t\"PID\" = 501;\n};\n", true, 501, ""},
      {"{\n\t\"PID\" = 501;\n\t\"LastExitStatus\" = 9;\n};\n", true, 501, ""},
      {"{\r\n\t\"LastExitStatus\" = 78;\r\n\t\"Label\" = \"ai.calvex.agent\";\r\n};", false, 0,
       "not running (last exit status 78)"},
      {"{\n\t\"PID\" = none;\n\t\"LastExitStatus\" = 1;\n}", false, 0,
       "not running (last exit status 1)"},
      {"{\n\t\"Label\" = \"ai.calvex.agent\";\n};\n", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    ServiceStatus st = parseLaunchctlList(c.output);
    EXPECT_EQ(st.running, c.running) << c.output;
    EXPECT_EQ(st.pid, c.pid) << c.output;
    EXPECT_EQ(st.detail, c.detail) << c.output;
  }
}

// A Launchd on the fake launchctl, which plays one job in state_ and logs
// each call to log_.
class LaunchdTest : public FakeToolTest {
 protected:
  // These are the names of the environment variables the fake launchctl reads; they are handed to
  // FakeToolTest.
  LaunchdTest()
      : FakeToolTest({"FAKE_LAUNCHCTL_STATE", "FAKE_LAUNCHCTL_LOG", "FAKE_LAUNCHCTL_BOOTSTRAP_FAILS",
                      "FAKE_LAUNCHCTL_UNLOAD_LISTS", "FAKE_LAUNCHCTL_PID", "FAKE_LAUNCHCTL_LAST_EXIT",
                      "FAKE_LAUNCHCTL_KICKSTART_FAIL"}) {}
  void SetUp() override {
    FakeToolTest::SetUp();
    set("FAKE_LAUNCHCTL_STATE", state_);
    set("FAKE_LAUNCHCTL_LOG", log_);
  }
  std::vector<std::string> calls() { return takeCalls(log_); }

  const std::string home_ = dir_.str() + "/home";
  const std::string state_ = dir_.str() + "/state";
  const std::string log_ = dir_.str() + "/calls";
  const std::string data_ = dir_.str() + "/data";
  const std::string plist_ = home_ + "/Library/LaunchAgents/ai.calvex.agent.plist";
  // kPassAtOnce makes every sleep return immediately while still recording its length.
  FakeClock clock_{FakeClock::SleepMode::kPassAtOnce};
  // uid 501 makes the domain gui/501, which the call strings below expect.
  Launchd launchd_{LaunchdOptions{.home = home_, .uid = 501, .runner = &process::testing::hostRunner(), .clock = &clock_}};
  const JobSpec spec_{.program = "/opt/calvex/calvex",
                      .args = {"run"},
                      .env = {{"CALVEX_DATA_DIR", data_}},
                      .workingDir = data_};
  const Context ctx_;

  static constexpr const char* kBootout = "bootout gui/501/ai.calvex.agent";
  static constexpr const char* kList = "list ai.calvex.agent";
  static constexpr const char* kEnable = "enable gui/501/ai.calvex.agent";
  static constexpr const char* kKickstart = "kickstart gui/501/ai.calvex.agent";
  // The bootstrap call includes the plist path, so it is built at run time rather than stored as a
  // constant.
  std::string bootstrap() const { return "bootstrap gui/501 " + plist_; }
};

// On a fresh install nothing is loaded, so the first list fails at once and there is no sleep. The
// data directory is created with mode 0700, and the fake reports pid 4242.
TEST_F(LaunchdTest, InstallWritesThePlistThenLoadsAndStartsTheJob) {
  ASSERT_TRUE(launchd_.install(ctx_, spec_));
  EXPECT_EQ(launchd_.plistPath(), plist_);
  EXPECT_EQ(readFile(plist_).value_or(""), renderPlist(spec_));
  EXPECT_EQ(modeOf(plist_), 0644u);
  EXPECT_EQ(modeOf(data_), 0700u);
  // Nothing was loaded, so the first list already fails and nothing sleeps.
  EXPECT_THAT(calls(), ElementsAre(kBootout, kList, bootstrap(), kEnable, kKickstart));
  EXPECT_TRUE(clock_.sleeps().empty());

  auto st = launchd_.query(ctx_);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ServiceStatus{.installed = true, .running = true, .pid = 4242, .unitPath = plist_}));
}

// With UNLOAD_LISTS at 2, the old job is still listed twice after bootout, giving three list calls
// and two 100 ms sleeps. The first bootstrap then fails, which leads to a second bootout. There
// the first list already fails, so there is no sleep before the retry.
TEST_F(LaunchdTest, ReinstallWaitsForTheOldJobAndRetriesBootstrapOnce) {
  ASSERT_TRUE(launchd_.install(ctx_, spec_));
  (void)calls();
  // The old job is listed twice more after its bootout, and the first
  // bootstrap fails as it does while launchd still tears the job down.
  set("FAKE_LAUNCHCTL_UNLOAD_LISTS", "2");
  set("FAKE_LAUNCHCTL_BOOTSTRAP_FAILS", "1");
  ASSERT_TRUE(launchd_.install(ctx_, spec_));
  EXPECT_THAT(calls(), ElementsAre(kBootout, kList, kList, kList, bootstrap(),  //
                                   kBootout, kList, bootstrap(), kEnable, kKickstart));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(100ms, 100ms));
  EXPECT_TRUE(launchd_.query(ctx_)->running);
}

// When bootstrap fails twice, the install ends after the retry with the "launchctl bootstrap"
// wrap, and neither enable nor kickstart runs.
TEST_F(LaunchdTest, SecondBootstrapFailureEndsTheInstall) {
  set("FAKE_LAUNCHCTL_BOOTSTRAP_FAILS", "2");
  auto r = launchd_.install(ctx_, spec_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error");
  EXPECT_THAT(calls(), ElementsAre(kBootout, kList, bootstrap(), kBootout, kList, bootstrap()));
}

// The job never disappears, so the wait makes 30 lists, each followed by a 100 ms sleep. After the
// 30th sleep the deadline is reached. The install goes on regardless, and its bootstrap succeeds.
TEST_F(LaunchdTest, WaitingForUnloadGivesUpAfterThreeSeconds) {
  ASSERT_TRUE(launchd_.install(ctx_, spec_));
  (void)calls();
  set("FAKE_LAUNCHCTL_UNLOAD_LISTS", "1000");  // never seen to go
  ASSERT_TRUE(launchd_.install(ctx_, spec_));
  auto log = calls();
  EXPECT_EQ(std::count(log.begin(), log.end(), kList), 30);
  EXPECT_EQ(log.size(), 34u);  // bootout, 30 lists, bootstrap, enable, kickstart
  auto sleeps = clock_.sleeps();
  EXPECT_EQ(sleeps.size(), 30u);
  EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), Duration(0)), 3s);
}

// A failed kickstart is returned wrapped with "launchctl kickstart".
TEST_F(LaunchdTest, KickstartFailureIsTheError) {
  set("FAKE_LAUNCHCTL_KICKSTART_FAIL", "1");
  auto r = launchd_.install(ctx_, spec_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "launchctl kickstart: exit status 113: Could not find service \"ai.calvex.agent\" in domain "
            "for user gui: 501");
}

// stop runs only a bootout. Afterwards, list fails, so query reports installed but not running,
// with no detail.
TEST_F(LaunchdTest, StopUnloadsUntilStart) {
  ASSERT_TRUE(launchd_.install(ctx_, spec_));
  (void)calls();

  ASSERT_TRUE(launchd_.stop(ctx_));
  EXPECT_THAT(calls(), ElementsAre(kBootout));
  // Not loaded: installed, not running, no detail.
  auto st = launchd_.query(ctx_);
  ASSERT_TRUE(st);
  EXPECT_EQ(statusJSON(*st), "{\n  \"installed\": true,\n  \"running\": false,\n  \"unit_path\": \"" +
                                 plist_ + "\"\n}\n");
  (void)calls();

  // Stopping a stopped job reports launchctl's failure.
  auto again = launchd_.stop(ctx_);
  ASSERT_FALSE(again);
  // stop returns launchctl's error without a wrap.
  EXPECT_EQ(again.error().message(), "exit status 3: Boot-out failed: 3: No such process");
  (void)calls();

  ASSERT_TRUE(launchd_.start(ctx_));
  EXPECT_THAT(calls(), ElementsAre(bootstrap(), kEnable, kKickstart));
  EXPECT_TRUE(launchd_.query(ctx_)->running);
  (void)calls();

  // Starting a loaded job: the failing bootstrap is expected and ignored.
  ASSERT_TRUE(launchd_.start(ctx_));
  // The second start calls bootstrap on a job that is already loaded; that failure is ignored and
  // enable and kickstart still run.
  EXPECT_THAT(calls(), ElementsAre(bootstrap(), kEnable, kKickstart));
}

TEST_F(LaunchdTest, StartWithoutPlistRunsNoLaunchctl) {
  // Without a plist, start fails before running any launchctl command.
  auto r = launchd_.start(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kErrNotInstalled);
  EXPECT_TRUE(calls().empty());
}

TEST_F(LaunchdTest, ExitedJobShowsItsLastExitStatus) {
  ASSERT_TRUE(launchd_.install(ctx_, spec_));
  // With the fake's pid file removed, list shows no PID, so LAST_EXIT 78 turns into the
  // not-running detail.
  std::filesystem::remove(state_ + "/pid");  // the agent exited; launchd has not restarted it yet
  set("FAKE_LAUNCHCTL_LAST_EXIT", "78");
  auto st = launchd_.query(ctx_);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ServiceStatus{.installed = true,
                                .running = false,
                                .unitPath = plist_,
                                .detail = "not running (last exit status 78)"}));
}

TEST_F(LaunchdTest, UninstallUnloadsAndRemovesThePlist) {
  ASSERT_TRUE(launchd_.install(ctx_, spec_));
  (void)calls();
  ASSERT_TRUE(launchd_.uninstall(ctx_));
  EXPECT_THAT(calls(), ElementsAre(kBootout));
  EXPECT_FALSE(fileExists(plist_));
  // Again: the failing bootout and the missing file are both fine.
  ASSERT_TRUE(launchd_.uninstall(ctx_));
  EXPECT_THAT(calls(), ElementsAre(kBootout));
  auto st = launchd_.query(ctx_);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ServiceStatus{.installed = false, .running = false, .unitPath = plist_}));
}

}  // namespace
}  // namespace calvex::service
