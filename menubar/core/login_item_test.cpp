/*
 * Tests the login-item rules. A fake MainAppService, which counts register and unregister calls
 * and can be made to fail registration, drives MainAppLoginItem. A temporary configuration
 * directory exercises writing, reading, hiding and removing the XDG entry, and a table checks Exec
 * quoting and escaping.
 */
#include "menubar/core/login_item.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "menubar/core/testing.h"
#include "packages/core/files.h"

namespace calvex::menubar {
namespace {

using testing::TempDir;

// State and counters are public so tests set and inspect them directly. A set failure makes
// registerApp fail without changing state, though the call is still counted.
class FakeMainAppService final : public MainAppService {
 public:
  State status() const override { return state; }
  Status registerApp() override {
    ++registers;
    if (!failure.empty()) return fail(Error(failure));
    state = State::kEnabled;
    return ok();
  }
  Status unregisterApp() override {
    ++unregisters;
    state = State::kNotRegistered;
    return ok();
  }
  State state = State::kNotRegistered;
  std::string failure;
  int registers = 0, unregisters = 0;
};

TEST(LoginItemTest, MainAppServiceRules) {
  FakeMainAppService svc;
  MainAppLoginItem item(svc);
  // Every state other than enabled reads as off, and disabling from it makes no unregister call.
  for (auto st : {MainAppService::State::kNotRegistered, MainAppService::State::kRequiresApproval,
                  MainAppService::State::kNotFound}) {
    svc.state = st;
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.setEnabled(false));
    EXPECT_EQ(svc.unregisters, 0) << "disabling what is not enabled does nothing";
  }
  // Approval pending reads as off, so switching on calls registerApp.
  svc.state = MainAppService::State::kRequiresApproval;
  EXPECT_TRUE(item.setEnabled(true));
  EXPECT_EQ(svc.registers, 1) << "switching on while approval is pending registers again";
  EXPECT_TRUE(item.isEnabled());
  // Already enabled: the registers count stays at 1.
  EXPECT_TRUE(item.setEnabled(true));
  EXPECT_EQ(svc.registers, 1);
  EXPECT_TRUE(item.setEnabled(false));
  EXPECT_EQ(svc.unregisters, 1);

  // Unregistering left the state not registered, so this enable reaches registerApp, whose error
  // message must pass through unchanged.
  svc.failure = "Operation not permitted";
  auto st = item.setEnabled(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Operation not permitted");
}

TEST(LoginItemTest, XdgAutostartEntry) {
  TempDir tmp;
  // An absolute XDG value is kept; a relative or empty one falls back to HOME/.config.
  EXPECT_EQ(xdgConfigHome(tmp.str() + "/cfg", "/home/x"), tmp.str() + "/cfg");
  EXPECT_EQ(xdgConfigHome("relative/cfg", "/home/x"), "/home/x/.config");
  EXPECT_EQ(xdgConfigHome("", "/home/x"), "/home/x/.config");

  // The space in the path forces the Exec value to be quoted.
  XdgAutostartLoginItem item(tmp.str() + "/cfg", "/opt/Calvex Node/CalvexMenuBar");
  EXPECT_EQ(item.entryPath(), tmp.str() + "/cfg/autostart/calvex-menubar.desktop");
  EXPECT_FALSE(item.isEnabled());
  ASSERT_TRUE(item.setEnabled(true));
  EXPECT_TRUE(item.isEnabled());
  auto text = readFile(item.entryPath());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"/opt/Calvex Node/CalvexMenuBar\"\n"), std::string::npos) << *text;
  EXPECT_EQ(text->rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(item.entryPath().c_str(), &st), 0);
  // The entry is written with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644);

  // A desktop that hid the entry has it off; switching on writes it anew.
  std::ofstream(item.entryPath(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(item.isEnabled());
  ASSERT_TRUE(item.setEnabled(true));
  EXPECT_TRUE(item.isEnabled());

  ASSERT_TRUE(item.setEnabled(false));
  // Disabling deletes the file; a second disable with no file still succeeds.
  EXPECT_FALSE(fileExists(item.entryPath()));
  EXPECT_TRUE(item.setEnabled(false));
}

// Expected values are C++ literals, so "\\\\$" in source is two backslashes and a "$" in the
// value.
TEST(LoginItemTest, DesktopExecValue) {
  struct Case {
    const char* program;
    const char* want;
  } cases[] = {
      {"/usr/bin/CalvexMenuBar", "/usr/bin/CalvexMenuBar"},
      {"/opt/a b/app", "\"/opt/a b/app\""},
      {"/opt/100%/app", "/opt/100%%/app"},
      {"/opt/$HOME/app", "\"/opt/\\\\$HOME/app\""},
      {"/opt/a\"b/app", "\"/opt/a\\\\\"b/app\""},
      {"/opt/a\\b/app", "\"/opt/a\\\\\\\\b/app\""},
      {"/opt/`x`/app", "\"/opt/\\\\`x\\\\`/app\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecValue(c.program).value_or("?"), c.want) << c.program;
  // A line break cannot be written in an Exec value and yields an error.
  EXPECT_FALSE(desktopExecValue("/opt/a\nb"));
}

}  // namespace
}  // namespace calvex::menubar
