/*
 * Tests buildMenuModel by feeding it a ControllerState and MenuInputs and checking the title,
 * glyph, action buttons, detail rows and pass-through fields of the resulting MenuModel. Small
 * helpers build a baseline input set and an enrolled state, and each test mutates copies of these
 * to reach one case. The helpers also flatten rows and buttons into string lists so whole
 * sequences can be compared at once.
 */
#include "menubar/core/menu_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace calvex::menubar {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Collects only the detail labels, so tests can check that a row is absent whatever its value.
std::vector<std::string> labels(const MenuModel& m) {
  std::vector<std::string> out;
  for (const auto& r : m.details) out.push_back(r.label);
  return out;
}
// The dashboard button is appended after the other actions, so an expected list gives the full
// button order with the dashboard last.
std::vector<std::string> actionTexts(const MenuModel& m) {
  std::vector<std::string> out;
  for (const auto& b : m.actions) out.push_back(b.text);
  if (m.dashboard) out.push_back(m.dashboard->text);
  return out;
}

// timeOfDay ignores its argument and always returns "10:20", so a Connected row shows that text
// whenever the time parses.
MenuInputs inputs() {
  MenuInputs in;
  in.appVersion = "0.14.0";
  in.hubURL = "wss://hub.example.test";
  in.timeOfDay = [](WallTime) { return "10:20"; };
  return in;
}

// enrollmentChecked must be set as well as enrolled; without it the state reads as "before the
// first poll".
ControllerState enrolled() {
  ControllerState s;
  s.enrollmentChecked = true;
  s.status.enrolled = true;
  s.status.nodeID = "node-7f3a";
  return s;
}

TEST(MenuModelTest, TitleAndGlyphFollowTheState) {
  struct Case {
    const char* name;
    ControllerState s;
    const char* title;
    NodeState glyph;
  };
  // jobs is connected with one request in flight, and online is the same state with inflight set
  // back to 0.
  ControllerState jobs = enrolled();
  jobs.status.connected = true;
  jobs.status.inflight = 1;
  ControllerState online = jobs;
  online.status.inflight = 0;
  // connecting has the service installed and running but no connection, which yields
  // "Connecting…".
  ControllerState connecting = enrolled();
  connecting.service.installed = connecting.service.running = true;
  ControllerState notEnrolled;
  notEnrolled.enrollmentChecked = true;
  // The "before the first poll" and "enrolled, stopped" cases both expect "Stopped"; only
  // enrollmentChecked tells "Not enrolled" apart.
  Case cases[] = {
      {"before the first poll", ControllerState{}, "Stopped", NodeState::kOffline},
      {"not enrolled", notEnrolled, "Not enrolled", NodeState::kOffline},
      {"enrolled, stopped", enrolled(), "Stopped", NodeState::kOffline},
      {"service running", connecting, "Connecting…", NodeState::kOffline},
      {"online", online, "Online", NodeState::kIdle},
      {"jobs", jobs, "Running inference", NodeState::kRunning},
  };
  for (const auto& c : cases) {
    MenuModel m = buildMenuModel(c.s, inputs());
    EXPECT_EQ(m.title, c.title) << c.name;
    EXPECT_EQ(m.glyph, c.glyph) << c.name;
  }
}

TEST(MenuModelTest, BeforeTheFirstPoll) {
  MenuModel m = buildMenuModel(ControllerState{}, inputs());
  EXPECT_FALSE(m.earnings);
  EXPECT_FALSE(m.signInBlock);
  EXPECT_EQ(actionTexts(m), (std::vector<std::string>{"Install & Start", "Dashboard"}));
  EXPECT_EQ(m.details, (std::vector<DetailRow>{{"Hub", "wss://hub.example.test"},
                                               {"Engine", "built-in"},
                                               {"Service", "not installed"},
                                               {"Version", "0.14.0"}}));
}

// A connection alone is enough for "Online", even while enrollmentChecked is false.
TEST(MenuModelTest, ConnectedButNotEnrolledIsOnlineWithoutEarnings) {
  ControllerState s;
  s.status.connected = true;
  MenuModel m = buildMenuModel(s, inputs());
  EXPECT_EQ(m.title, "Online");
  EXPECT_FALSE(m.earnings);
}

// Steps one state through not installed, installed and stopped, stopped with a service detail, and
// running, checking the buttons and Service row at each step.
TEST(MenuModelTest, ServiceBlockAndRow) {
  ControllerState s = enrolled();
  EXPECT_EQ(actionTexts(buildMenuModel(s, inputs())), (std::vector<std::string>{"Install & Start", "Dashboard"}));
  s.service.installed = true;
  MenuModel stopped = buildMenuModel(s, inputs());
  EXPECT_EQ(actionTexts(stopped), (std::vector<std::string>{"Start", "Uninstall", "Dashboard"}));
  EXPECT_THAT(stopped.details, Contains(DetailRow{"Service", "installed, stopped"}));
  s.service.detail = "not running (last exit status 1)";
  EXPECT_THAT(buildMenuModel(s, inputs()).details, Contains(DetailRow{"Service", "not running (last exit status 1)"}));
  // detail is still set here, yet the row expects "running (pid 99)", so a running service takes
  // precedence over detail.
  s.service.running = true;
  s.service.pid = 99;
  MenuModel running = buildMenuModel(s, inputs());
  EXPECT_EQ(actionTexts(running), (std::vector<std::string>{"Stop", "Uninstall", "Dashboard"}));
  EXPECT_THAT(running.details, Contains(DetailRow{"Service", "running (pid 99)"}));
}

// Checked but not enrolled gives the sign-in block, with one enabled sign-in button and no
// dashboard.
TEST(MenuModelTest, SignInBlockAndBusy) {
  ControllerState s;
  s.enrollmentChecked = true;
  MenuModel m = buildMenuModel(s, inputs());
  EXPECT_TRUE(m.signInBlock);
  EXPECT_EQ(m.signInHint, "Add this machine to your account to start contributing.");
  ASSERT_EQ(m.actions.size(), 1u);
  EXPECT_EQ(m.actions[0], (MenuButton{MenuAction::kSignIn, "Sign in with browser", true, "globe"}));
  EXPECT_FALSE(m.dashboard);
  EXPECT_FALSE(m.spinner);

  // Every action of the block is disabled while any action runs.
  for (ControllerState busy : {s, enrolled()}) {
    // Both the sign-in state and an enrolled, installed state are marked busy; the dashboard is
    // checked only where one exists.
    busy.busy = true;
    busy.service.installed = true;
    MenuModel b = buildMenuModel(busy, inputs());
    EXPECT_TRUE(b.spinner);
    for (const auto& a : b.actions) EXPECT_FALSE(a.enabled) << a.text;
    if (b.dashboard) {
      EXPECT_FALSE(b.dashboard->enabled);
    }
  }
}

TEST(MenuModelTest, EarningsCardOnlyWhenEnrolled) {
  ControllerState s = enrolled();
  s.account.currency = "EUR";
  s.account.earnedTodayMicros = 1234567;
  s.account.earnedTotalMicros = 0;
  MenuInputs in = inputs();
  // A stub currency formatter exposes the raw micros and code, so the test checks which amounts
  // are passed through and not how they are formatted.
  in.currency = [](int64_t micros, const std::string& code) { return code + ":" + std::to_string(micros); };
  MenuModel m = buildMenuModel(s, in);
  ASSERT_TRUE(m.earnings);
  EXPECT_EQ(m.earnings->today, "EUR:1234567");
  // A total of 0 is still shown, not dropped.
  EXPECT_EQ(m.earnings->total, "EUR:0");
}

TEST(MenuModelTest, ModelRows) {
  ControllerState s = enrolled();
  // With only status.models, the Models row joins the names with ", ".
  s.status.models = {"a", "b"};
  EXPECT_THAT(buildMenuModel(s, inputs()).details, Contains(DetailRow{"Models", "a, b"}));
  // NodeModel fields are localID, canonicalID, displayName, valid, loaded. Only l1 and l4 are both
  // valid and loaded, so Loaded lists their canonical IDs. Once the catalog is present, the Models
  // row is gone.
  s.models = {{"l1", "org/one", "One", true, true}, {"l2", "org/two", "Two", false, true},
              {"l3", "org/three", "Three", true, false}, {"l4", "org/four", "Four", true, true}};
  MenuModel m = buildMenuModel(s, inputs());
  EXPECT_THAT(m.details, Contains(DetailRow{"Loaded", "org/one, org/four"}));
  EXPECT_THAT(labels(m), Not(Contains("Models")));
  s.models.clear();
  s.status.models.clear();
  m = buildMenuModel(s, inputs());
  EXPECT_THAT(labels(m), Not(Contains("Models")));
  EXPECT_THAT(labels(m), Not(Contains("Loaded")));
}

// The Connected text comes from the timeOfDay stub, so "10:20" appears only because parsing
// succeeded; "soon" fails to parse and removes the row.
TEST(MenuModelTest, ConnectedRowOnlyForATimeThatParses) {
  ControllerState s = enrolled();
  s.status.connectedSince = "2026-05-01T10:20:30.5+02:00";
  EXPECT_THAT(buildMenuModel(s, inputs()).details, Contains(DetailRow{"Connected", "10:20"}));
  s.status.connectedSince = "soon";
  EXPECT_THAT(labels(buildMenuModel(s, inputs())), Not(Contains("Connected")));
}

TEST(MenuModelTest, VersionText) {
  EXPECT_EQ(versionText("0.14.0", ""), "0.14.0");
  // Whitespace around the agent version is trimmed before comparing, so a matching agent version
  // adds nothing.
  EXPECT_EQ(versionText("0.14.0", " 0.14.0\n"), "0.14.0");
  EXPECT_EQ(versionText("0.14.0", "0.13.2\n"), "0.14.0 · agent 0.13.2");
  ControllerState s;
  s.status.version = "0.13.2";
  MenuInputs in = inputs();
  in.appVersion.reset();
  // Without an app version the row shows "?", and the status version is used even though the state
  // is not enrolled.
  EXPECT_THAT(buildMenuModel(s, in).details, Contains(DetailRow{"Version", "? · agent 0.13.2"}));
}

TEST(MenuModelTest, ErrorsAndSwitchPassThrough) {
  ControllerState s = enrolled();
  s.status.lastError = "ws dial: refused";
  s.lastCommandError = "agent exited 1: error: boom";
  s.launchAtLogin = true;
  MenuInputs in = inputs();
  in.canCheckForUpdates = false;
  in.updateNotice = "Updates are not available in this build";
  in.showDetails = true;
  MenuModel m = buildMenuModel(s, in);
  EXPECT_EQ(m.agentError, "ws dial: refused");
  EXPECT_EQ(m.commandError, "agent exited 1: error: boom");
  EXPECT_TRUE(m.launchAtLogin);
  EXPECT_TRUE(m.detailsExpanded);
  // Disabling update checks still leaves a fixed tooltip on the button.
  EXPECT_FALSE(m.checkForUpdates.enabled);
  EXPECT_EQ(m.updateNotice, "Updates are not available in this build");
  EXPECT_EQ(m.checkForUpdates.tooltip, "Calvex updates itself automatically; check now if you like");
}

}  // namespace
}  // namespace calvex::menubar
