/*
 * Tests how a systemd user unit is rendered from a JobSpec and how systemctl show and loginctl
 * output are parsed. It also drives a Systemd object against fake systemctl and loginctl tools.
 * The pure functions are checked case by case, and one test feeds rendered text to the real
 * systemd-analyze when the machine has it. SystemdTest points the fakes at files in a temporary
 * directory through environment variables. calls() takes the logged systemctl argument lines, and
 * the tests discard them with (void)calls() so that each check sees only the calls made since.
 */
#include "services/agent/internal/service/systemd.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/agent/internal/service/service_testing.h"

// The process environment, copied whole into systemd-analyze's environment so the tool keeps PATH
// and the rest, with two log settings appended.
extern char** environ;

namespace calvex::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeToolTest;

// Inside a quoted value a double quote becomes \" and a backslash becomes \\, while "%" becomes
// "%%" everywhere, including the unquoted WorkingDirectory line. "$" stays single in the program
// path, the working directory and Environment values.
TEST(Unit, ExactTextQuotesAndEscapesAsSystemdReadsIt) {
  JobSpec spec{.program = "/opt/my $apps%/calvex",
               .args = {"run"},
               .env = {{"CALVEX_DATA_DIR", "/home/u/data 50%"},
                       {"CALVEX_HUB_URL", "wss://hub.example/?a=$HOME&b=\"q\" 'single' back\\slash 100%"},
                       {"CALVEX_LOG_LEVEL", "debug"}},
               .workingDir = "/home/u/data 50%"};
  // The unit is rendered only when every member can be written in a form systemd reads back
  // unchanged; otherwise this holds an error.
  auto text = renderUnit(spec);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"unit([Unit]
Description=Calvex node agent

[Service]
Type=exec
ExecStart="/opt/my $apps%%/calvex" "run"
WorkingDirectory=/home/u/data 50%%
Environment="CALVEX_DATA_DIR=/home/u/data 50%%"
Environment="CALVEX_HUB_URL=wss://hub.example/?a=$HOME&b=\"q\" 'single' back\\slash 100%%"
Environment="CALVEX_LOG_LEVEL=debug"
Restart=always
RestartSec=5
KillMode=control-group

[Install]
WantedBy=default.target
)unit");

  // "$" in an argument would be expanded; it is doubled there.
  spec = JobSpec{.program = "/a", .args = {"run", "$x 5%"}};
  // Worked example: the argument "$x 5%" renders as "$$x 5%%", so an argument's "$" is doubled
  // while the program's "$" above is not.
  EXPECT_THAT(renderUnit(spec).value_or(""), HasSubstr("\nExecStart=\"/a\" \"run\" \"$$x 5%%\"\n"));
}

// Every case changes one member of a spec that renders, and each must be refused with a message
// beginning "systemd unit: ".
TEST(Unit, RefusesWhatSystemdCannotTake) {
  const JobSpec good{.program = "/opt/calvex", .args = {"run"}, .env = {{"CALVEX_A", "1"}}, .workingDir = "/d"};
  ASSERT_TRUE(renderUnit(good));
  struct Case {
    const char* name;
    JobSpec spec;
  };
  // Copies the accepted spec and applies one change, so a refusal can only come from that change.
  auto with = [&](auto change) {
    JobSpec s = good;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"relative program", with([](JobSpec& s) { s.program = "bin/calvex"; })},
      {"quote in program", with([](JobSpec& s) { s.program = "/opt/\"q\"/calvex"; })},
      {"single quote in program", with([](JobSpec& s) { s.program = "/opt/it's/calvex"; })},
      {"backslash in program", with([](JobSpec& s) { s.program = "/opt/a\\b/calvex"; })},
      {"newline in program", with([](JobSpec& s) { s.program = "/opt/a\nb/calvex"; })},
      {"newline in argument", with([](JobSpec& s) { s.args = {"run\n"}; })},
      {"relative working directory", with([](JobSpec& s) { s.workingDir = "data"; })},
      {"newline in working directory", with([](JobSpec& s) { s.workingDir = "/d\nExecStartPre=/bin/x"; })},
      {"trailing backslash in working directory", with([](JobSpec& s) { s.workingDir = "/d\\"; })},
      {"newline in a value", with([](JobSpec& s) { s.env["CALVEX_B"] = "x\nExecStartPre=/bin/x"; })},
      {"tab in a value", with([](JobSpec& s) { s.env["CALVEX_B"] = "x\ty"; })},
      {"dash in a name", with([](JobSpec& s) { s.env["CALVEX_B-C"] = "1"; })},
      {"equals sign in a name", with([](JobSpec& s) { s.env["CALVEX_B=C"] = "1"; })},
  };
  // A case that renders by mistake stops the test at once, since r.error() must not be read from a
  // success.
  for (const auto& c : cases) {
    auto r = renderUnit(c.spec);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith("systemd unit: ")) << c.name;
  }
}

// systemd's own parser, when this machine has it: the unit loads, the program
// is found at its odd path, and each variable arrives exactly as given.
TEST(Unit, SystemdAnalyzeReadsTheValuesBack) {
  // Skipped, not failed, where systemd's parser is not installed.
  if (!process::findProgram("systemd-analyze", process::testing::currentEnvironment().get("PATH"))) GTEST_SKIP() << "systemd-analyze not installed";
  TempDir dir;
  // Writes the unit under the service's own name and runs systemd-analyze verify on it with the
  // full environment. The 60 s limit and 16 MiB output cap bound a slow or chatty run.
  auto verify = [&](const std::string& unitText) {
    std::string path = dir.str() + "/ai.calvex.agent.service";
    EXPECT_TRUE(writeFileAtomic(path, unitText, 0644));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Debug logging makes systemd-analyze dump the parsed unit, which is read below; no colour
    // keeps escape codes out of those lines.
    env.emplace_back("SYSTEMD_LOG_LEVEL=debug");
    env.emplace_back("SYSTEMD_LOG_COLOR=0");
    return process::testing::hostRunner().run(
        Context(), process::Command{.name = "systemd-analyze",
                                    .args = {"verify", "--man=no", path},
                                    .timeout = std::chrono::seconds(60),
                                    .maxOutput = size_t{16} << 20,
                                    .env = env});
  };
  // A minimal unit must verify first, so a host where the tool itself cannot verify is skipped
  // rather than blamed on renderUnit.
  auto baseline = verify("[Service]\nExecStart=/bin/true\n");
  if (!baseline || !baseline->status.success()) {
    GTEST_SKIP() << "systemd-analyze verify does not work here: "
                 << (baseline ? baseline->err.substr(0, 500) : baseline.error().message());
  }

  // A real directory with "$", "%" and a space in its name, so verify only passes if the quoted
  // ExecStart path still names an existing file.
  std::string progDir = dir.str() + "/my $apps% x";
  std::filesystem::create_directories(progDir);
  // Mode 0755 makes the script executable, which the program check needs.
  ASSERT_TRUE(writeFileAtomic(progDir + "/calvex", "#!/bin/sh\nexit 0\n", 0755));
  // The values add a trailing space and an empty value to the quoting cases of the first test.
  JobSpec spec{.program = progDir + "/calvex",
               .args = {"run"},
               .env = {{"CALVEX_DATA_DIR", dir.str() + "/data 50%"},
                       {"CALVEX_HUB_URL", "wss://h/?a=$HOME&b=\"q\" 'single' back\\slash 100% end "},
                       {"CALVEX_EMPTY", ""}},
               .workingDir = dir.str() + "/data 50%"};
  auto text = renderUnit(spec);
  ASSERT_TRUE(text);
  auto r = verify(*text);
  ASSERT_TRUE(r);
  // Up to 4000 bytes of the tool's complaint are shown when the unit does not load.
  ASSERT_TRUE(r->status.success()) << r->err.substr(0, 4000);

  // The debug dump of the unit lists "\t\tEnvironment: NAME=value" lines.
  std::string dump = r->out + r->err;
  // Searching from the unit's own header skips dump lines that belong to other units.
  size_t at = dump.find("-> Unit ai.calvex.agent.service:");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> envLines;
  std::string workDir;
  // 15 and 20 are the lengths of "\t\tEnvironment: " (2 tabs plus 13 characters) and
  // "\t\tWorkingDirectory: " (2 plus 18).
  for (auto line : splitLines(std::string_view(dump).substr(at))) {
    if (line.starts_with("\t\tEnvironment: ")) envLines.emplace_back(line.substr(15));
    if (line.starts_with("\t\tWorkingDirectory: ")) workDir = line.substr(20);
  }
  std::vector<std::string> want;
  // The expected lines follow spec.env's iteration order, so the unit must list variables in that
  // same order.
  for (const auto& [k, v] : spec.env) want.push_back(k + "=" + v);
  EXPECT_EQ(envLines, want);
  EXPECT_EQ(workDir, spec.workingDir);
}

// In these cases, running needs ActiveState=active, the pid is taken only from a positive numeric
// MainPID, and a detail appears only when the unit is not running with a nonzero numeric
// ExecMainStatus. Key order and CRLF line ends do not change the result.
TEST(SystemctlShow, StatusFromProperties) {
  struct Case {
    std::string_view output;
    bool running;
    int64_t pid;
    std::string detail;
  };
  const Case cases[] = {
      {"MainPID=4343\nExecMainStatus=0\nActiveState=active\n", true, 4343, ""},
      {"ActiveState=active\nMainPID=77\nExecMainStatus=0", true, 77, ""},
      {"MainPID=0\nExecMainStatus=3\nActiveState=activating\n", false, 0, "not running (last exit status 3)"},
      {"MainPID=0\r\nExecMainStatus=1\r\nActiveState=failed\r\n", false, 0, "not running (last exit status 1)"},
      {"MainPID=0\nExecMainStatus=0\nActiveState=inactive\n", false, 0, ""},  // stopped
      {"MainPID=0\nActiveState=failed\n", false, 0, ""},
      {"MainPID=abc\nExecMainStatus=2\nActiveState=failed\n", false, 0, "not running (last exit status 2)"},
      {"MainPID=-5\nExecMainStatus=x\nActiveState=failed\n", false, 0, ""},
      {"", false, 0, ""},
      {"garbage\n==\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    ServiceStatus st = parseSystemctlShow(c.output);
    EXPECT_EQ(st.running, c.running) << c.output;
    EXPECT_EQ(st.pid, c.pid) << c.output;
    EXPECT_EQ(st.detail, c.detail) << c.output;
  }
}

// An absolute XDG config home replaces ~/.config, with a trailing slash dropped, as in "/xdg/"
// becoming "/xdg/systemd/user".
TEST(Unit, UserUnitDirFollowsXDGConfigHome) {
  EXPECT_EQ(userUnitDir("/home/u", ""), "/home/u/.config/systemd/user");
  EXPECT_EQ(userUnitDir("/home/u", "/xdg/"), "/xdg/systemd/user");
  EXPECT_EQ(userUnitDir("/home/u", "rel/xdg"), "/home/u/.config/systemd/user");  // ignored, as systemd does
}

// A Systemd on the fake systemctl, which plays one unit in state_ and logs
// each call to log_.
class SystemdTest : public FakeToolTest {
 protected:
  // The variables the fake tools read, handed to FakeToolTest so the tests can set() them.
  SystemdTest()
      : FakeToolTest({"FAKE_SYSTEMCTL_STATE", "FAKE_SYSTEMCTL_LOG", "FAKE_SYSTEMCTL_UNIT_DIR",
                      "FAKE_SYSTEMCTL_NO_BUS", "FAKE_SYSTEMCTL_PID", "FAKE_SYSTEMCTL_EXIT_STATUS",
                      "FAKE_SYSTEMCTL_CRASHING", "FAKE_LOGINCTL_DIR", "FAKE_LOGINCTL_NO_BUS"}) {}
  // Points the fakes' state, call log, unit directory and logind data into dir_. The logind
  // directory is created because the linger test writes per-user files there.
  void SetUp() override {
    FakeToolTest::SetUp();
    set("FAKE_SYSTEMCTL_STATE", dir_.str() + "/state");
    set("FAKE_SYSTEMCTL_LOG", log_);
    set("FAKE_SYSTEMCTL_UNIT_DIR", unitDir_);
    set("FAKE_LOGINCTL_DIR", dir_.str() + "/logind");
    ASSERT_TRUE(makeDirs(dir_.str() + "/logind", 0755));
  }
  // Returns the systemctl argument lines logged since the previous take.
  std::vector<std::string> calls() { return takeCalls(log_); }

  const std::string log_ = dir_.str() + "/calls";
  const std::string data_ = dir_.str() + "/data";
  // Matches the unitDir given to systemd_, so unitPath() and the written file can be compared with
  // unit_.
  const std::string unitDir_ = dir_.str() + "/config/systemd/user";
  const std::string unit_ = unitDir_ + "/ai.calvex.agent.service";
  // uid 1000 matches the logind file user-1000 and the "User ID 1000" message further down.
  Systemd systemd_{SystemdOptions{
      .unitDir = unitDir_, .runner = &process::testing::hostRunner(), .uid = 1000, .user = "owner"}};
  const JobSpec spec_{.program = "/opt/calvex/calvex",
                      .args = {"run"},
                      .env = {{"CALVEX_DATA_DIR", data_}},
                      .workingDir = data_};
  const Context ctx_;

  // The exact argument lines the fake logs. kShow asks for the three properties parseSystemctlShow
  // reads.
  static constexpr const char* kReload = "--user daemon-reload";
  static constexpr const char* kShow =
      "--user show ai.calvex.agent.service -p MainPID -p ActiveState -p ExecMainStatus";
};

// Install writes the rendered unit with mode 0644, creates the data directory with 0700, then runs
// reload, enable and restart in that order.
TEST_F(SystemdTest, InstallWritesTheUnitThenReloadsEnablesAndRestarts) {
  ASSERT_TRUE(systemd_.install(ctx_, spec_));
  EXPECT_EQ(systemd_.unitPath(), unit_);
  EXPECT_EQ(readFile(unit_).value_or(""), renderUnit(spec_).value_or("?"));
  EXPECT_EQ(modeOf(unit_), 0644u);
  EXPECT_EQ(modeOf(data_), 0700u);
  EXPECT_THAT(calls(), ElementsAre(kReload, "--user enable ai.calvex.agent.service",
                                   "--user restart ai.calvex.agent.service"));

  // A query issues exactly one show call; the fake reports pid 4343 for its running unit.
  auto st = systemd_.query(ctx_);
  ASSERT_TRUE(st);
  EXPECT_THAT(calls(), ElementsAre(kShow));
  EXPECT_EQ(*st, (ServiceStatus{.installed = true, .running = true, .pid = 4343, .unitPath = unit_}));
}

// After an explicit stop the status is installed, not running and without a detail; start brings
// it back.
TEST_F(SystemdTest, StopThenStart) {
  ASSERT_TRUE(systemd_.install(ctx_, spec_));
  (void)calls();
  ASSERT_TRUE(systemd_.stop(ctx_));
  EXPECT_THAT(calls(), ElementsAre("--user stop ai.calvex.agent.service"));
  // Stopped on purpose: no detail.
  EXPECT_EQ(*systemd_.query(ctx_), (ServiceStatus{.installed = true, .running = false, .unitPath = unit_}));
  (void)calls();
  ASSERT_TRUE(systemd_.start(ctx_));
  EXPECT_THAT(calls(), ElementsAre("--user start ai.calvex.agent.service"));
  EXPECT_TRUE(systemd_.query(ctx_)->running);
}

// Without a unit file, start fails with kErrNotInstalled before any systemctl call is made.
TEST_F(SystemdTest, StartWithoutUnitRunsNoSystemctl) {
  auto r = systemd_.start(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kErrNotInstalled);
  EXPECT_TRUE(calls().empty());
}

// The fake then reports a dead unit whose last exit status is 3, which the query turns into the
// detail text.
TEST_F(SystemdTest, CrashingUnitShowsItsLastExitStatus) {
  ASSERT_TRUE(systemd_.install(ctx_, spec_));
  set("FAKE_SYSTEMCTL_CRASHING", "1");
  set("FAKE_SYSTEMCTL_EXIT_STATUS", "3");
  EXPECT_EQ(*systemd_.query(ctx_), (ServiceStatus{.installed = true,
                                                  .running = false,
                                                  .unitPath = unit_,
                                                  .detail = "not running (last exit status 3)"}));
}

// Uninstall disables with --now, then reloads and removes the file; a second uninstall still
// succeeds.
TEST_F(SystemdTest, UninstallDisablesRemovesAndReloads) {
  ASSERT_TRUE(systemd_.install(ctx_, spec_));
  (void)calls();
  ASSERT_TRUE(systemd_.uninstall(ctx_));
  EXPECT_THAT(calls(), ElementsAre("--user disable --now ai.calvex.agent.service", kReload));
  EXPECT_FALSE(fileExists(unit_));
  EXPECT_EQ(*systemd_.query(ctx_), (ServiceStatus{.installed = false, .running = false, .unitPath = unit_}));
  // Again: disable fails for the missing unit file, which is fine.
  EXPECT_TRUE(systemd_.uninstall(ctx_));
}

// With no user bus, install fails at daemon-reload, and its message names the lingering command.
TEST_F(SystemdTest, WithoutUserInstanceSaysHowToEnableLingering) {
  set("FAKE_SYSTEMCTL_NO_BUS", "1");
  auto r = systemd_.install(ctx_, spec_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrNoUserManager));
  EXPECT_THAT(r.error().message(),
              StartsWith("systemctl daemon-reload: no systemd user instance to run the service "
                         "(Failed to connect to bus: No medium found); "));
  EXPECT_THAT(r.error().message(), HasSubstr("`loginctl enable-linger $USER`"));

  // Every later operation reports the same kErrNoUserManager, and uninstall keeps the unit file.
  auto st = systemd_.query(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kErrNoUserManager));
  EXPECT_TRUE(is(systemd_.start(ctx_).error(), kErrNoUserManager));
  EXPECT_TRUE(is(systemd_.stop(ctx_).error(), kErrNoUserManager));
  // The agent may still run: the unit file stays until it can be disabled.
  EXPECT_TRUE(is(systemd_.uninstall(ctx_).error(), kErrNoUserManager));
  EXPECT_TRUE(fileExists(unit_));
}

// Only exactly "yes" or "no", trimmed, gives an answer. An empty, unknown or conflicting second
// value, or a missing Linger key, gives nullopt.
TEST(Linger, FromShowUser) {
  struct Case {
    const char* out;
    std::optional<bool> want;
  } cases[] = {
      {"Linger=yes\n", true},
      {"Linger=no\n", false},
      {"Name=owner\n  Linger=no  \nUID=1000\n", false},
      {"", std::nullopt},
      {"Linger=\n", std::nullopt},
      {"Linger=maybe\n", std::nullopt},
      {"Linger=yes\nLinger=bogus\n", std::nullopt},
      {"NoLinger=yes\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLinger(c.out), c.want) << c.out;
}

// Install's note: nothing while lingering is on; otherwise what it means and
// the command that changes it, for the owner's name (or uid where the name
// would need quoting), also when lingering could not be checked.
TEST_F(SystemdTest, InstallNoteSaysWhatToRunWithoutLingering) {
  // Writes the logind record the fake loginctl reads for uid 1000.
  auto linger = [&](const char* value) {
    ASSERT_TRUE(writeFileAtomic(dir_.str() + "/logind/user-1000", std::string("Linger=") + value + "\n", 0644));
  };
  linger("yes");
  EXPECT_EQ(systemd_.installNote(ctx_), "");

  linger("no");
  const std::string off = systemd_.installNote(ctx_);
  EXPECT_EQ(off, fmt::format(fmt::runtime(kNoteLingerOff), "owner"));
  EXPECT_THAT(off, HasSubstr("\n  loginctl enable-linger owner\n"));
  // A user name that would need shell quoting makes the note's command use the uid instead.
  Systemd odd{SystemdOptions{
      .unitDir = unitDir_, .runner = &process::testing::hostRunner(), .uid = 1000, .user = "o'wner; rm"}};
  EXPECT_THAT(odd.installNote(ctx_), HasSubstr("\n  loginctl enable-linger 1000\n"));

  // Neither logged in nor lingering (logind has no such user).
  std::filesystem::remove(dir_.str() + "/logind/user-1000");
  // With no record the fake loginctl fails, and the note embeds that error text before the user
  // name.
  EXPECT_EQ(systemd_.installNote(ctx_),
            fmt::format(fmt::runtime(kNoteLingerUnknown),
                        "exit status 1: Failed to get user: User ID 1000 is not logged in or lingering", "owner"));
  set("FAKE_LOGINCTL_NO_BUS", "1");
  // Even with no bus to ask, the note still gives the command.
  EXPECT_THAT(systemd_.installNote(ctx_), HasSubstr("\n  loginctl enable-linger owner\n"));
}

// A spec that cannot be rendered is refused before the unit file is written or systemctl is run.
TEST_F(SystemdTest, UnitSystemdCannotTakeIsNeitherWrittenNorLoaded) {
  JobSpec bad = spec_;
  bad.env["CALVEX_B"] = "x\ny";
  ASSERT_FALSE(systemd_.install(ctx_, bad));
  EXPECT_FALSE(fileExists(unit_));
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace calvex::service
