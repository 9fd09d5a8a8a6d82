// The tray app's "Check for Updates…" as the owner goes through it, offscreen:
// the app's updater over the bundle it runs from, the update window as its
// standard face. Clicks "Install Update" when the window offers it, saves a
// picture of the window at each step into <shots>, and relaunches the app
// from the bundle once installed, as the app itself does.
//
//   tray_update <bundle root> <agent data dir> <shots dir>
//
// Exit status 0 once relaunched, 1 when the session ended otherwise (the
// last window's heading on standard error).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "menubar/core/bundle_framework.h"
#include "menubar/core/updater.h"
#include "menubar/ui/qt_ui_queue.h"
#include "menubar/ui/update_window.h"
#include "packages/bundlecore/linux_bundle.h"
#include "packages/core/pathutil.h"

extern char** environ;  // NOLINT

namespace {

using namespace calvex;
using namespace calvex::menubar;

// The update window, recording each step as a picture.
class ShootingWindow final : public UserDriver {
 public:
  explicit ShootingWindow(QString dir) : dir_(std::move(dir)) {}
  void shot(const char* name) {
    QApplication::processEvents();
    w_.widget().grab().toImage().save(dir_ + "/tray-" + name + ".png");
  }
  void showUserInitiatedUpdateCheck(std::function<void()> c) override {
    w_.showUserInitiatedUpdateCheck(std::move(c));
    shot("1-checking");
  }
  void showUpdateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) override {
    w_.showUpdateFound(item, std::move(reply));
    shot("2-found");
    // The owner reads the notes, then installs.
    QTimer::singleShot(200, [this] { w_.primary().click(); });
  }
  void showUpdateNotFound(const std::string& m, std::function<void()> ack) override {
    w_.showUpdateNotFound(m, std::move(ack));
    shot("x-not-found");
    last_ = m;
    w_.primary().click();
  }
  void showUpdaterError(const std::string& m, std::function<void()> ack) override {
    w_.showUpdaterError(m, std::move(ack));
    shot("x-error");
    last_ = m;
    w_.primary().click();
  }
  void showDownloadInitiated(std::function<void()> c) override { w_.showDownloadInitiated(std::move(c)); }
  void showDownloadExpectedLength(int64_t n) override { w_.showDownloadExpectedLength(n); }
  void showDownloadReceived(int64_t n) override {
    w_.showDownloadReceived(n);
    shot("3-downloading");
  }
  void showExtractionStarted() override {
    w_.showExtractionStarted();
    shot("4-unpacking");
  }
  void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override {
    w_.showReadyToInstallAndRelaunch(std::move(reply));
    w_.primary().click();
  }
  void showInstallingUpdate() override {
    w_.showInstallingUpdate();
    shot("5-installing");
  }
  void showUpdateInstalledAndRelaunched(std::function<void()> ack) override {
    w_.showUpdateInstalledAndRelaunched(std::move(ack));
    shot("6-installed");
  }
  void showUpdateInFocus() override { w_.showUpdateInFocus(); }
  void dismissUpdateInstallation() override {
    w_.dismissUpdateInstallation();
    if (!relaunched_) QTimer::singleShot(0, [] { QApplication::exit(1); });
  }
  bool relaunched_ = false;
  std::string last_;

 private:
  QString dir_;
  UpdateWindow w_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tray_update <bundle root> <agent data dir> <shots dir>\n", stderr);
    return 2;
  }
  std::string root = argv[1];
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QDir().mkpath(argv[3]);
  QtUiQueue ui(&app);
  ShootingWindow window(argv[3]);
  auto log = [](std::string_view l) { fmt::print(stderr, "{}\n", l); };
  process::HostCommandRunner tools(process::Environment::fromBlock(environ));
  AppUpdater updater(
      [&](UserDriver& driver, UpdaterDelegate& delegate) {
        return std::make_unique<BundleFramework>(
            BundleFrameworkOptions{.bundleRoot = root,
                                   .format = std::make_shared<bundleupdate::LinuxFormat>(),
                                   .dataDir = argv[2],
                                   .ui = &ui,
                                   .runner = &tools,
                                   .pid = ::getpid(),
                                   .relaunch =
                                       [&window](const std::string& r) {
                                         std::string tray = joinPath(r, bundleupdate::kBundleGUIPath);
                                         char* args[] = {tray.data(), nullptr};
                                         posix_spawnattr_t attr;
                                         posix_spawnattr_init(&attr);
                                         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
                                         // The relaunched app outlives this program: it
                                         // must not hold the test's output pipes open.
                                         posix_spawn_file_actions_t io;
                                         posix_spawn_file_actions_init(&io);
                                         posix_spawn_file_actions_addopen(&io, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
                                         posix_spawn_file_actions_addopen(&io, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
                                         pid_t pid = 0;
                                         int rc = posix_spawn(&pid, args[0], &io, &attr, args, environ);
                                         posix_spawn_file_actions_destroy(&io);
                                         posix_spawnattr_destroy(&attr);
                                         window.relaunched_ = rc == 0;
                                         fmt::print(stderr, "relaunched {} (pid {})\n", tray, pid);
                                         QApplication::exit(rc == 0 ? 0 : 1);
                                       },
                                   .log = log},
            driver, delegate);
      },
      window, [&ui](std::function<void()> f) { ui.post(std::move(f)); }, realClock(), log);
  if (!updater.canCheck()) return 1;
  updater.checkForUpdates();  // the menu's "Check for Updates…"
  int rc = QApplication::exec();
  if (rc != 0) fmt::print(stderr, "session ended without an install: {}\n", window.last_);
  return rc;
}
