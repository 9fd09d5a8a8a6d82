// The controller against the fake agent (tests/fakes/agent), which plays
// node states from files; the poll loop runs on a fake clock.
#include "menubar/core/controller.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "menubar/core/locate.h"
#include "menubar/core/menu_model.h"
#include "menubar/core/testing.h"
#include "packages/core/files.h"
#include "packages/process/process_testing.h"

namespace calvex::menubar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeLoginItem;
using testing::TempDir;
using testing::TestUi;

// The fake agent logs each call's arguments in brackets. These constants are those bracketed forms
// as calls() cuts them out of a log line, so expected call lists compare directly with what was
// run.
constexpr const char* kStatusJSON = "[status] [--json]";
constexpr const char* kCtlStatus = "[ctl] [status]";
constexpr const char* kServiceStatus = "[service] [status]";
constexpr const char* kCtlModels = "[ctl] [models]";
constexpr const char* kCtlAccount = "[ctl] [account]";
constexpr const char* kCtlPoll = "[ctl] [poll]";
// A full cycle: `ctl poll` decodes and the service status is due, as it always is on the first
// cycle.
const std::vector<std::string> kCycle = {kCtlPoll, kServiceStatus};
// A cycle in which the service status is not due.
const std::vector<std::string> kQuietCycle = {kCtlPoll};
// The four queries ctl poll stands for, asked one by one.
const std::vector<std::string> kFourQueries = {kStatusJSON, kCtlStatus, kCtlModels, kCtlAccount};

// Each test gets a fresh temporary directory. The fake agent's behaviour is set by files written
// into fakeDir_ (state, version and the fail-, hold-, garbage- and null- files), and its calls are
// read back from calls.log in the same place.
class ControllerTest : public ::testing::Test {
 protected:
  // The fake agent's directory is created inside the data directory that every child receives as
  // CALVEX_DATA_DIR; 0700 keeps it private to the test user.
  void SetUp() override {
    dataDir_ = tmp_.str() + "/data";
    fakeDir_ = dataDir_ + "/fake-agent";
    ASSERT_TRUE(makeDirs(fakeDir_, 0700));
  }
  // Destroying the controller here kills its children and joins its threads while the UI queue,
  // the clock and the login item it refers to still exist.
  void TearDown() override { controller_.reset(); }

  // The app's environment holds its own CALVEX_MANAGED and CALVEX_HUB_URL, which the child
  // environment must replace. The trailing "/" on the hub URL lets the portal tests see it
  // dropped. appVersion_ is read on each call, so a test can change it before make().
  AgentSetup defaultSetup() {
    AgentSetup s;
    s.agentPath = std::string(CALVEX_SOURCE_DIR) + "/tests/fakes/agent";
    s.appVersion = appVersion_;
    s.hubURL = "wss://hub.example.test/";
    s.dataDir = dataDir_;
    s.environment = {"PATH=/usr/bin:/bin", "HOME=" + tmp_.str(), "CALVEX_MANAGED=cli",
                     "CALVEX_HUB_URL=wss://elsewhere"};
    return s;
  }
  // Replaces any earlier controller, which destroys that one first. The hooks only record into
  // fields the tests inspect, and hostRunner() starts real processes, so the fake agent script
  // actually runs.
  AgentController& make(std::optional<AgentSetup> s = std::nullopt) {
    AgentController::Hooks hooks;
    hooks.changed = [this] { ++changes_; };
    hooks.onUpdateTarget = [this](const std::string& v) { targets_.push_back(v); };
    hooks.openURL = [this](const std::string& u) { opened_.push_back(u); };
    controller_ = std::make_unique<AgentController>(s ? *s : defaultSetup(), ui_, process::testing::hostRunner(), clock_,
                                                    loginItem_, hooks);
    return *controller_;
  }
  const ControllerState& state() const { return controller_->state(); }

  // std::ofstream truncates, so each write replaces the file's whole content; an empty text still
  // creates the file, which is all the hold-, garbage- and null- switches need.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(fakeDir_ + "/" + name) << text;
  }
  void remove(const std::string& name) { std::filesystem::remove(fakeDir_ + "/" + name); }
  // Only the first line of the fake's state file counts; a missing file gives "".
  std::string fakeState() {
    auto s = readFile(fakeDir_ + "/state");
    return s ? std::string(s->substr(0, s->find('\n'))) : "";
  }

  // The calls made so far: each one's arguments in brackets; the pids and
  // the variables the app sets are in the whole lines.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::ifstream in(fakeDir_ + "/calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A log line starts with the child's pid and a space and ends with " managed=…". For example,
  // "812 [ctl] [poll] managed=app hub=… data=…" gives "[ctl] [poll]".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      auto start = l.find(' ') + 1, end = l.find(" managed=");
      out.push_back(l.substr(start, end - start));
    }
    return out;
  }
  // n is clamped to the number of calls, so asking past the end gives an empty list instead of an
  // iterator beyond end().
  std::vector<std::string> callsFrom(size_t n) {
    auto all = calls();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(n, all.size())), all.end());
  }

  // Starts polling and runs the first cycle to its end (the loop asleep).
  void firstCycle() {
    controller_->startPolling();
    // A cycle ends with the loop's sleep on the fake clock, so the first recorded sleep means the
    // first cycle has finished. runUntil runs the queued UI steps the background thread is waiting
    // on.
    ASSERT_TRUE(ui_.runUntil([&] { return clock_.sleeps().size() >= 1; }));
  }
  // Lets the 2 s pass and runs the next cycle to its end.
  void nextCycle() {
    // Advancing by exactly the poll interval wakes the sleeping loop; a new sleep entry marks the
    // end of the cycle it ran.
    size_t n = clock_.sleeps().size();
    clock_.advance(kPollInterval);
    ASSERT_TRUE(ui_.runUntil([&] { return clock_.sleeps().size() > n; }));
  }

  TempDir tmp_;
  std::string dataDir_, fakeDir_;
  std::string appVersion_ = "0.14.0";
  TestUi ui_;
  FakeClock clock_;
  FakeLoginItem loginItem_;
  int changes_ = 0;
  std::vector<std::string> targets_, opened_;
  std::unique_ptr<AgentController> controller_;
};

TEST_F(ControllerTest, FreshMachineShowsNotEnrolledAndPollsEveryTwoSecondsWithTheFixedArguments) {
  make();
  firstCycle();
  EXPECT_EQ(calls(), kCycle);
  for (const auto& l : lines()) {
    EXPECT_THAT(l, ::testing::EndsWith(" managed=app hub=wss://hub.example.test/ data=" + dataDir_)) << l;
  }
  EXPECT_TRUE(state().enrollmentChecked);
  EXPECT_FALSE(state().status.enrolled);
  EXPECT_FALSE(state().service.installed);
  EXPECT_EQ(headerTitle(state()), "Not enrolled");
  EXPECT_GT(changes_, 0);

  // Nothing more until the clock has moved the whole 2 s.
  clock_.advance(kPollInterval - 1ms);
  ui_.drain();
  EXPECT_EQ(calls().size(), kCycle.size());
  EXPECT_EQ(clock_.sleeps().size(), 1u);
  clock_.advance(1ms);
  ASSERT_TRUE(ui_.runUntil([&] { return clock_.sleeps().size() >= 2; }));
  EXPECT_EQ(callsFrom(kCycle.size()), kQuietCycle);
  EXPECT_THAT(clock_.sleeps(), ElementsAre(kPollInterval, kPollInterval));
}

// "running" makes the fake agent report a connected node with models and account data; inflight
// and the login item's state are set separately to see them carried through.
TEST_F(ControllerTest, RunningNodeShowsItsModelsEarningsAndJobs) {
  write("state", "running");
  write("inflight", "2");
  loginItem_.enabled = true;
  make();
  firstCycle();
  const auto& s = state();
  EXPECT_TRUE(s.status.connected);
  EXPECT_EQ(s.status.nodeID, "node-7f3a");
  EXPECT_EQ(s.status.inflight, 2);
  EXPECT_EQ(s.status.connectedSince, "2026-05-01T10:20:30.123456+02:00");
  EXPECT_THAT(s.status.models, ElementsAre("llama-3.2-1b-instruct-q4_k_m", "nomic-embed-text-v1.5"));
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_TRUE(s.models[0].loaded);
  EXPECT_EQ(s.account.earnedTodayMicros, 1234567);
  EXPECT_EQ(s.account.currency, "USD");
  EXPECT_TRUE(s.service.running);
  EXPECT_EQ(s.service.pid, 4242);
  EXPECT_TRUE(s.launchAtLogin);

  // The menu is built with the same version as the app, so no update row interferes with the
  // checks below.
  MenuModel m = buildMenuModel(s, MenuInputs{.appVersion = "0.14.0"});
  EXPECT_EQ(m.title, "Running inference");
  EXPECT_EQ(m.glyph, NodeState::kRunning);
  ASSERT_TRUE(m.earnings);
  EXPECT_EQ(m.earnings->today, "$1.23");
  EXPECT_EQ(m.earnings->total, "$98,765.43");
  EXPECT_THAT(m.details, ::testing::Contains(DetailRow{"Loaded", "meta/llama-3.2-1b-instruct"}));
  EXPECT_THAT(m.details, ::testing::Contains(DetailRow{"Service", "running (pid 4242)"}));
  // Same version: no restart, no update.
  EXPECT_EQ(calls(), kCycle);
  EXPECT_TRUE(targets_.empty());
}

// ctlMisses_ at work: the first miss keeps the last status, the second shows the node
// disconnected, and any good answer sets the count back to zero, so a later single miss again
// changes nothing.
TEST_F(ControllerTest, TwoMissedPollsInARowShowTheNodeDisconnected) {
  write("state", "running");
  make();
  firstCycle();
  EXPECT_TRUE(state().status.connected);

  write("state", "not-answering");
  nextCycle();
  EXPECT_TRUE(state().status.connected) << "one miss changes nothing visible";
  nextCycle();
  EXPECT_FALSE(state().status.connected);
  EXPECT_EQ(state().status.nodeID, "node-7f3a") << "the other fields keep their last values";

  write("state", "running");
  nextCycle();
  EXPECT_TRUE(state().status.connected);
  write("state", "not-answering");
  nextCycle();
  EXPECT_TRUE(state().status.connected) << "a good answer resets the count";
}

// connected starts false and a refused connection keeps it false on the very first cycle; the
// agent's own error text is kept in lastError for the menu.
TEST_F(ControllerTest, FirstPollWithoutAgentLeavesConnectedFalseAndDisconnectedShowsTheAgentsError) {
  write("state", "disconnected");
  make();
  firstCycle();
  EXPECT_FALSE(state().status.connected);
  EXPECT_THAT(state().status.lastError, ::testing::HasSubstr("connection refused"));
  EXPECT_EQ(headerTitle(state()), "Connecting…");
  EXPECT_EQ(buildMenuModel(state(), {}).glyph, NodeState::kOffline);
}

// Each step advances one cycle and states which calls it must make. The service status is asked
// when the live status flips between answered and missed, and when 30 s have passed since the last
// query.
TEST_F(ControllerTest, ServiceStatusIsAskedOnlyWhenItMayHaveChanged) {
  write("state", "running");
  auto& c = make();
  firstCycle();
  EXPECT_EQ(calls(), kCycle);
  struct Step {
    const char* what;
    std::function<void()> before;
    const std::vector<std::string>& want;
  } steps[] = {
      {"nothing changed", [] {}, kQuietCycle},
      {"the agent stopped answering", [&] { write("state", "not-answering"); }, kCycle},
      {"still not answering", [] {}, kQuietCycle},
      {"answering again", [&] { write("state", "running"); }, kCycle},
      {"nothing changed again", [] {}, kQuietCycle},
      {"the refresh interval passed",
       [&] { clock_.advance(kServiceRefreshInterval - 2 * kPollInterval); }, kCycle},
      {"just after that", [] {}, kQuietCycle},
  };
  // Each step is traced by name, so a failure shows which transition asked too much or too little.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    size_t n = calls().size();
    step.before();
    nextCycle();
    EXPECT_EQ(callsFrom(n), step.want);
  }
  EXPECT_TRUE(state().service.running);

  // A service command: its cycle asks for the status.
  size_t n = calls().size();
  // A service command forces the status query in the cycle that follows it, whatever the schedule.
  c.stop();
  ASSERT_TRUE(ui_.runUntil(
      [&] { return calls().size() >= n + 1 + kCycle.size() && !state().busy && !state().service.running; }));
  std::vector<std::string> want = {"[service] [stop]"};
  want.insert(want.end(), kCycle.begin(), kCycle.end());
  EXPECT_EQ(callsFrom(n), want);
}

// The agent reports 0.13.0 while the app is 0.14.0 and the service runs, so the first cycle ends
// with stop then start. The restart leaves busy and lastCommandError untouched.
TEST_F(ControllerTest, ServiceOfAnotherVersionIsRestartedOncePerRun) {
  write("state", "running");
  write("version", "0.13.0");
  make();
  firstCycle();
  std::vector<std::string> want = kCycle;
  want.insert(want.end(), {"[service] [stop]", "[service] [start]"});
  EXPECT_EQ(calls(), want);
  EXPECT_FALSE(state().busy);
  EXPECT_EQ(state().lastCommandError, "");

  // The next cycle asks for the service status again because a service command ran, but never
  // restarts a second time.
  nextCycle();
  EXPECT_EQ(callsFrom(want.size()), kCycle) << "never a second time";
}

// Both halves of the restart fail. lastCommandError shows the later failure (start), wrapped as
// agentExitText's "agent exited 1: error: …\n".
TEST_F(ControllerTest, FailedStaleRestartIsNotRetried) {
  write("state", "running");
  write("version", "0.13.0");
  write("fail-service-stop", "launchctl bootout: exit status 5");
  write("fail-service-start", "launchctl kickstart: exit status 113");
  make();
  firstCycle();
  EXPECT_EQ(state().lastCommandError, "agent exited 1: error: launchctl kickstart: exit status 113\n");
  size_t n = calls().size();
  nextCycle();
  EXPECT_EQ(callsFrom(n), kCycle);
}

// None of these cases restarts the service: an app version with a suffix, an empty app version, a
// stopped service, an agent without a version, or equal versions. Each case builds a new
// controller against a cleared call log.
TEST_F(ControllerTest, NoRestartWithoutAReasonToRestart) {
  struct Case {
    const char* name;
    std::string app, agent, state;
  } cases[] = {
      {"development app", "0.14.0-dev", "0.13.0", "running"},
      {"app without version", "", "0.13.0", "running"},
      {"service stopped", "0.14.0", "0.13.0", "stopped"},
      {"agent reports no version", "0.14.0", "", "running"},
      {"same version", "0.14.0", "0.14.0", "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.reset();
    std::filesystem::remove(fakeDir_ + "/calls.log");
    clock_.advance(1h);  // the new controller's sleeps are counted from here
    size_t sleeps = clock_.sleeps().size();
    appVersion_ = c.app;
    write("state", c.state);
    write("version", c.agent);
    make();
    controller_->startPolling();
    ASSERT_TRUE(ui_.runUntil([&] { return clock_.sleeps().size() > sleeps; }));
    EXPECT_EQ(calls(), kCycle);
  }
}

// The target is passed on every cycle it differs, not only the first time; a target equal to the
// app's version is never passed.
TEST_F(ControllerTest, UpdateTargetThatDiffersFromTheAppGoesToTheCallbackOnEveryPoll) {
  write("state", "running");
  write("update_target", "0.15.0");
  make();
  firstCycle();
  nextCycle();
  EXPECT_THAT(targets_, ElementsAre("0.15.0", "0.15.0"));

  write("update_target", "0.14.0");
  nextCycle();
  EXPECT_EQ(targets_.size(), 2u) << "the app's own version is no target";
}

// The install fails with the fake's message, yet the poll cycle still runs. The error stays in
// state and in the menu model until a later action succeeds.
TEST_F(ControllerTest, FailedCommandShowsItsTextUntilTheNextSuccess) {
  write("state", "enrolled");
  write("fail-service-install", "CALVEX_HUB_URL is required to install the service (enroll and configure first)");
  auto& c = make();
  c.installAndStart();
  ASSERT_TRUE(
      ui_.runUntil([&] { return calls().size() >= 1 + kCycle.size() && !state().busy && state().enrollmentChecked; }));
  EXPECT_EQ(calls().front(), "[service] [install]");
  EXPECT_EQ(state().lastCommandError,
            "agent exited 1: error: CALVEX_HUB_URL is required to install the service (enroll and configure "
            "first)\n");
  EXPECT_EQ(buildMenuModel(state(), {}).commandError, state().lastCommandError);

  remove("fail-service-install");
  c.installAndStart();
  ASSERT_TRUE(ui_.runUntil([&] { return calls().size() >= 2 * (1 + kCycle.size()) && state().service.running; }));
  EXPECT_EQ(state().lastCommandError, "");
  EXPECT_EQ(fakeState(), "running");
}

// One controller runs all four actions. Each case clears the log and sets the fake's starting
// state, then expects the command followed by a full cycle and the state the fake moves to.
TEST_F(ControllerTest, ServiceActionsRunTheirCommandThenPoll) {
  struct Case {
    void (AgentController::*action)();
    const char* before;
    const char* command;
    const char* after;
  } cases[] = {
      {&AgentController::installAndStart, "enrolled", "[service] [install]", "running"},
      {&AgentController::stop, "running", "[service] [stop]", "stopped"},
      {&AgentController::start, "stopped", "[service] [start]", "running"},
      {&AgentController::uninstall, "stopped", "[service] [uninstall]", "enrolled"},
  };
  auto& c = make();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    std::filesystem::remove(fakeDir_ + "/calls.log");
    write("state", k.before);
    (c.*k.action)();
    ASSERT_TRUE(ui_.runUntil([&] { return calls().size() >= 1 + kCycle.size() && !state().busy; }));
    std::vector<std::string> want = {k.command};
    want.insert(want.end(), kCycle.begin(), kCycle.end());
    EXPECT_EQ(calls(), want);
    EXPECT_EQ(fakeState(), k.after);
  }
}

// hold-login keeps the login child waiting, which stands for the time the user spends approving in
// the browser; busy must be true for that whole time.
TEST_F(ControllerTest, BusyWhileTheBrowserSignInWaitsThenEnrolledAtOnce) {
  write("hold-login", "");
  auto& c = make();
  std::optional<bool> outcome;
  c.loginBrowser([&](bool ok) { outcome = ok; });
  ASSERT_TRUE(ui_.runUntil([&] { return state().busy; }));
  ASSERT_TRUE(ui_.runUntil([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{"[login]"});

  ControllerState waiting = state();
  waiting.enrollmentChecked = true;  // as the sign-in block shows
  MenuModel m = buildMenuModel(waiting, {});
  EXPECT_TRUE(m.spinner);
  ASSERT_EQ(m.actions.size(), 1u);
  EXPECT_EQ(m.actions[0].text, "Waiting for approval in your browser…");
  EXPECT_FALSE(m.actions[0].enabled);

  remove("hold-login");
  // Removing the hold lets the child finish. The outcome arrives, busy clears, and enrolled is
  // true with no poll having run.
  ASSERT_TRUE(ui_.runUntil([&] { return outcome.has_value(); }));
  EXPECT_TRUE(*outcome);
  EXPECT_FALSE(state().busy);
  EXPECT_TRUE(state().status.enrolled);
  EXPECT_TRUE(state().enrollmentChecked);
  EXPECT_EQ(calls(), std::vector<std::string>{"[login]"}) << "the status shows enrolled before any poll";
}

// A failed login leaves enrolled false and puts the agent's error in lastCommandError, in
// agentExitText's format.
TEST_F(ControllerTest, FailedSignInKeepsEnrollmentAndShowsTheAgentsError) {
  auto& c = make();
  firstCycle();
  write("fail-login", "device authorization expired");
  std::optional<bool> outcome;
  c.loginBrowser([&](bool ok) { outcome = ok; });
  ASSERT_TRUE(ui_.runUntil([&] { return outcome.has_value(); }));
  EXPECT_FALSE(*outcome);
  EXPECT_FALSE(state().status.enrolled);
  EXPECT_EQ(state().lastCommandError, "agent exited 1: error: device authorization expired\n");
}

// signInWithBrowser runs login and then a full cycle. The second wait holds until the service
// status answer has been decoded (unitPath set) before the header is checked.
TEST_F(ControllerTest, SignInWithBrowserPollsAfterwards) {
  auto& c = make();
  c.signInWithBrowser();
  ASSERT_TRUE(ui_.runUntil([&] { return calls().size() >= 1 + kCycle.size() && state().status.enrolled; }));
  ASSERT_TRUE(ui_.runUntil([&] { return state().service.unitPath != ""; }));
  std::vector<std::string> want = {"[login]"};
  want.insert(want.end(), kCycle.begin(), kCycle.end());
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(headerTitle(state()), "Stopped");
}

// The garbage files make those replies undecodable. Advancing 28 s here plus the 2 s of nextCycle
// makes 30 s since the first cycle's service query, so the status is due. The undecodable parts
// inside `ctl poll` do not trigger the four separate queries.
TEST_F(ControllerTest, UndecodableOutputKeepsWhatWasThere) {
  write("state", "running");
  make();
  firstCycle();
  ControllerState before = state();
  write("garbage-ctl-models", "");
  write("garbage-ctl-account", "");
  write("garbage-service-status", "");
  clock_.advance(kServiceRefreshInterval - kPollInterval);  // the service status is due again
  size_t n = calls().size();
  nextCycle();
  EXPECT_EQ(callsFrom(n), kCycle) << "an undecodable part does not make the app ask again";
  EXPECT_EQ(state().models, before.models);
  EXPECT_EQ(state().account, before.account);
  EXPECT_EQ(state().service, before.service);
  // Two cycles with an undecodable status are two misses in a row, and the node shows
  // disconnected.
  write("garbage-ctl-status", "");
  nextCycle();
  nextCycle();
  EXPECT_FALSE(state().status.connected) << "undecodable status counts as a miss";
  EXPECT_EQ(state().lastCommandError, "") << "polls show no message";
}

// The fake refuses `ctl poll`, so the same cycle asks the four queries in order and then the
// service status; the decoded state is as complete as a poll would give.
TEST_F(ControllerTest, AgentWithoutPollIsAskedTheFourQueriesAndOfferedPollAgainLater) {
  write("state", "running");
  write("fail-ctl-poll", "usage: agent ctl status|models|account");
  make();
  firstCycle();
  std::vector<std::string> want = {kCtlPoll};
  want.insert(want.end(), kFourQueries.begin(), kFourQueries.end());
  want.push_back(kServiceStatus);
  EXPECT_EQ(calls(), want);
  EXPECT_TRUE(state().status.connected);
  EXPECT_TRUE(state().enrollmentChecked);
  EXPECT_EQ(state().models.size(), 2u);
  EXPECT_EQ(state().account.earnedTodayMicros, 1234567);

  size_t n = calls().size();
  nextCycle();
  EXPECT_EQ(callsFrom(n), kFourQueries) << "not offered again at once";

  // A while later (an updated agent, say) the one call is offered again.
  remove("fail-ctl-poll");
  write("state", "disconnected");
  // Refused at T and queried again at T+2 s, then 26 s here and 2 s in nextCycle reach T+30 s,
  // which is kPollRetryInterval, so `ctl poll` is offered again.
  clock_.advance(kPollRetryInterval - 2 * kPollInterval);
  n = calls().size();
  nextCycle();
  EXPECT_EQ(callsFrom(n), kCycle) << "the service status is due too";
  EXPECT_THAT(state().status.lastError, ::testing::HasSubstr("connection refused"));
}

// models and account fail inside a successful `ctl poll`. The cycle stays a single call, the new
// inflight is shown, and the failed parts keep their earlier values.
TEST_F(ControllerTest, PartsThePollCouldNotHaveKeepWhatWasThere) {
  write("state", "running");
  make();
  firstCycle();
  ControllerState before = state();
  write("fail-ctl-models", "could not reach a running agent: i/o timeout");
  write("fail-ctl-account", "could not reach a running agent: i/o timeout");
  write("inflight", "3");
  size_t n = calls().size();
  nextCycle();
  EXPECT_EQ(callsFrom(n), kQuietCycle);
  EXPECT_EQ(state().status.inflight, 3) << "the parts that were had are shown";
  EXPECT_EQ(state().models, before.models);
  EXPECT_EQ(state().account, before.account);

  // A null status is no status: two in a row show the node disconnected.
  write("null-ctl-status", "");
  nextCycle();
  EXPECT_TRUE(state().status.connected);
  nextCycle();
  EXPECT_FALSE(state().status.connected);
  EXPECT_EQ(state().status.inflight, 3);
}

// Without an agent path no child runs, so enrollment is never checked and any action fails at once
// with kMissingBinaryText.
TEST_F(ControllerTest, MissingAgentFailsActionsWithItsOwnText) {
  AgentSetup s = defaultSetup();
  s.agentPath.reset();
  auto& c = make(s);
  firstCycle();
  EXPECT_FALSE(state().enrollmentChecked);
  c.start();
  ASSERT_TRUE(ui_.runUntil([&] { return state().lastCommandError != ""; }));
  EXPECT_EQ(state().lastCommandError, "calvex binary not found in the app bundle");
}

// hold-ctl-models and hold-login keep a poll child and a login child running, each on a background
// thread, when the controller is destroyed.
TEST_F(ControllerTest, QuittingKillsRunningChildrenAndJoinsEveryThread) {
  int baseline = threadCount();
  write("state", "running");
  write("hold-ctl-models", "");
  write("hold-login", "");
  auto& c = make();
  c.startPolling();
  c.loginBrowser();
  ASSERT_TRUE(ui_.runUntil([&] {
    auto all = calls();
    return std::count(all.begin(), all.end(), kCtlPoll) == 1 &&
           std::count(all.begin(), all.end(), "[login]") == 1;
  }));
  EXPECT_GT(threadCount(), baseline);
  controller_.reset();
  EXPECT_EQ(threadCount(), baseline);
  for (const auto& l : lines()) {
    // Each log line starts with a pid. kill with signal 0 only checks existence, and ESRCH means
    // no such process remains: the child was killed and reaped, not left behind as a zombie.
    pid_t pid = std::stoi(l);
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "child " << pid << " still there: " << l;
  }
  ui_.drain();  // steps queued for the gone controller are dropped
}

// PATH and HOME keep their place and values. The app's CALVEX_MANAGED and CALVEX_HUB_URL are
// dropped, and the three controller values are appended in a fixed order: hub URL, managed, then
// data dir.
TEST_F(ControllerTest, ChildEnvironmentReplacesTheAppsOwnValues) {
  auto& c = make();
  EXPECT_THAT(c.childEnvironment(),
              ElementsAre("PATH=/usr/bin:/bin", "HOME=" + tmp_.str(), "CALVEX_HUB_URL=wss://hub.example.test/",
                          "CALVEX_MANAGED=app", "CALVEX_DATA_DIR=" + dataDir_));
}

// The second case drops only one of the two trailing slashes; the first falls back to the static
// hub URL because the live one is empty. The dashboard id is escaped as one path segment, so "/",
// "?" and "=" become %2F, %3F and %3D.
TEST(PortalTest, AddressesFollowTheHubURL) {
  struct Case {
    std::string statusHub, hub, base;
  } cases[] = {
      {"", "wss://hub.example.test/", "https://hub.example.test"},
      {"wss://live.example.test//", "wss://hub.example.test", "https://live.example.test/"},
      {"ws://127.0.0.1:8080", "", "http://127.0.0.1:8080"},
  };
  for (const auto& k : cases) EXPECT_EQ(portalBaseFor(k.statusHub, k.hub), k.base) << k.statusHub;
  EXPECT_EQ(dashboardPath(""), "/earn");
  EXPECT_EQ(dashboardPath("node-7f3a"), "/earn/nodes/node-7f3a");
  EXPECT_EQ(dashboardPath("../admin?x=1"), "/earn/nodes/..%2Fadmin%3Fx%3D1");
  EXPECT_TRUE(isWebAddress("https://portal.example.test/earn"));
  EXPECT_FALSE(isWebAddress("not an address/earn"));
  EXPECT_FALSE(isWebAddress("file:///etc/passwd/earn"));
}

// Before any cycle there is no node id, so the dashboard opens "/earn". After the first cycle it
// opens this node's page, while openEarn always opens "/earn".
TEST_F(ControllerTest, DashboardOpensThisNodesPage) {
  write("state", "running");
  auto& c = make();
  c.openDashboard();
  firstCycle();
  c.openDashboard();
  c.openEarn();
  EXPECT_THAT(opened_, ElementsAre("https://hub.example.test/earn", "https://hub.example.test/earn/nodes/node-7f3a",
                                   "https://hub.example.test/earn"));
}

// A hub URL without a scheme gives a portal base that isWebAddress rejects, so openURL is never
// called.
TEST_F(ControllerTest, InvalidPortalAddressOpensNothing) {
  AgentSetup s = defaultSetup();
  s.hubURL = "hub without scheme";
  make(s).openEarn();
  EXPECT_TRUE(opened_.empty());
}

// setLaunchAtLogin works synchronously on the UI thread, with no runUntil. A failure keeps the
// previous value and shows the login item's text; the next success clears that text.
TEST_F(ControllerTest, LaunchAtLoginFollowsTheLoginItemAndShowsItsFailure) {
  auto& c = make();
  c.setLaunchAtLogin(true);
  EXPECT_TRUE(state().launchAtLogin);
  EXPECT_TRUE(loginItem_.enabled);

  loginItem_.failure = "Operation not permitted";
  c.setLaunchAtLogin(false);
  EXPECT_TRUE(state().launchAtLogin);
  EXPECT_EQ(state().lastCommandError, "Operation not permitted");

  loginItem_.failure.clear();
  c.setLaunchAtLogin(false);
  EXPECT_FALSE(state().launchAtLogin);
  EXPECT_EQ(state().lastCommandError, "");
}

}  // namespace
}  // namespace calvex::menubar
