// CalvexMenuBar: the tray app. It shows the node's state in the system tray
// (the menu bar on macOS) and drives the agent through its subcommands.
//
// Start: read the environment once, find the agent, create the controller
// and the updater, put the icon in the tray and start polling at once, so
// the icon follows the node from the first poll rather than from the first
// time the menu is opened. SIGTERM or SIGINT (a logout, a terminal) ends the
// app like "Quit Calvex": the event loop returns, the controller kills the
// agent children still running and joins its threads. The last line on
// standard error reports what was left running.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "menubar/core/bundle_framework.h"
#include "menubar/core/controller.h"
#include "menubar/core/format.h"
#include "menubar/core/locate.h"
#include "menubar/core/login_item.h"
#include "menubar/core/updater.h"
#include "menubar/ui/icons.h"
#include "menubar/ui/qt_locale.h"
#include "menubar/ui/qt_ui_queue.h"
#include "menubar/ui/tray_app.h"
#include "menubar/ui/update_window.h"
#include "packages/bundlecore/darwin_bundle.h"
#include "packages/bundlecore/linux_bundle.h"
#include "packages/bundlecore/marker.h"
#include "packages/core/pathutil.h"

extern char** environ;  // NOLINT

namespace {

using namespace calvex;
using namespace calvex::menubar;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
}

void logLine(std::string_view line) { fmt::print(stderr, "{}\n", line); }

// The macOS login-item service is reached through the system's
// ServiceManagement framework, which this build does not bind.
class MissingMainAppService final : public MainAppService {
 public:
  State status() const override { return State::kNotFound; }
  Status registerApp() override { return fail(Error("login items are not available in this build")); }
  Status unregisterApp() override { return ok(); }
};

std::unique_ptr<LoginItem> systemLoginItem(const AppEnvironment& env, const std::string& exe) {
#if defined(__APPLE__)
  (void)env;
  (void)exe;
  static MissingMainAppService service;
  return std::make_unique<MainAppLoginItem>(service);
#else
  return std::make_unique<XdgAutostartLoginItem>(xdgConfigHome(env.get("XDG_CONFIG_HOME"), env.get("HOME")), exe);
#endif
}

// The bundle this app runs from and its format; a null format outside one.
struct InstalledBundle {
  std::shared_ptr<const bundleupdate::BundleFormat> format;
  std::string root;
  std::string version;  // the bundle's own, "" when unreadable
};

InstalledBundle findInstalledBundle(const std::string& exe, process::CommandRunner& runner) {
  InstalledBundle b;
#if defined(__APPLE__)
  auto format = std::make_shared<bundleupdate::DarwinFormat>(runner, realClock(),
                                                             bundleupdate::Tools{});
#else
  (void)runner;
  auto format = std::make_shared<bundleupdate::LinuxFormat>();
#endif
  auto root = format->rootOf(exe);
  if (!root) return b;
  b.format = format;
  b.root = *root;
  b.version = format->readEntry(Context(), *root, format->versionEntry()).value_or("");
  return b;
}

// Starts the app of the bundle at root in a session of its own (it outlives
// this process) with this process's arguments and environment, then ends
// this one.
void relaunchFrom(const std::string& root, char** argv) {
#if defined(__APPLE__)
  std::vector<std::string> args{"/usr/bin/open", "-n", root};
#else
  std::vector<std::string> args{joinPath(root, bundleupdate::kBundleGUIPath)};
  for (char** a = argv + 1; *a; ++a) args.emplace_back(*a);
#endif
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargs[0], nullptr, &attr, cargs.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    logLine(fmt::format("Calvex: could not relaunch {}: {}", args[0], std::strerror(rc)));
    return;
  }
  logLine(fmt::format("Calvex: relaunching from {}", root));
  QApplication::quit();
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  AppEnvironment env = AppEnvironment::fromBlock(envp);
  std::string exe = executablePath();

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int rc = 0;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Calvex");
    QApplication::setApplicationVersion(CALVEX_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(renderAppIcon(256))));
    BrandLogo::setResourceDir(QFileInfo(QString::fromStdString(exe)).absolutePath());
    // Without a locale of their own (C, POSIX) amounts are written as in
    // the United States.
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QLocale::setDefault(locale);
    Format::setLocale(currencyLocaleFrom(locale));

    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
      char b;
      [[maybe_unused]] ssize_t n = ::read(signalPipe[0], &b, 1);
      QApplication::quit();
    });

    // The bundle tools run with the app's environment.
    process::HostCommandRunner tools(env);
    InstalledBundle bundle = findInstalledBundle(exe, tools);
    const std::string appVersion = bundle.version.empty() ? std::string(CALVEX_VERSION) : bundle.version;
    AgentSetup setup;
    setup.agentPath = findAgent(exe, env);
    setup.appVersion = appVersion;
    setup.hubURL = appHubURL(env);
    setup.dataDir = appDataDir(env);
    setup.environment = env.entries();
    if (!setup.agentPath) logLine("Calvex: agent program not found beside the app or on PATH");

    std::unique_ptr<LoginItem> loginItem = systemLoginItem(env, exe);
    QtUiQueue ui(&app);
    // The app updates the bundle it runs from; outside one it cannot.
    UpdateWindow updateWindow;
    AppUpdater updater(
        [&](UserDriver& driver, UpdaterDelegate& delegate) -> std::unique_ptr<UpdateFramework> {
          if (!bundle.format) return std::make_unique<UnavailableFramework>();
          return std::make_unique<BundleFramework>(
              BundleFrameworkOptions{.bundleRoot = bundle.root,
                                     .format = bundle.format,
                                     .dataDir = setup.dataDir,
                                     .ui = &ui,
                                     .runner = &tools,
                                     .pid = ::getpid(),
                                     .relaunch = [argv](const std::string& root) { relaunchFrom(root, argv); },
                                     .log = logLine},
              driver, delegate);
        },
        updateWindow, [&ui](std::function<void()> f) { ui.post(std::move(f)); }, realClock(), logLine);
    TrayApp* tray = nullptr;
    AgentController::Hooks hooks;
    hooks.changed = [&tray] {
      if (tray) tray->stateChanged();
    };
    // The target itself is not passed on: the updater installs whatever
    // newer version its feed offers,
    // and the owner's choice against automatic installs holds here too.
    hooks.onUpdateTarget = [&updater, &setup](const std::string&) {
      if (bundleupdate::ReadAutoInstall(setup.dataDir) != false) updater.kick();
    };
    hooks.openURL = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };

    {
      process::HostCommandRunner runner(env);
      AgentController controller(setup, ui, runner, realClock(), *loginItem, hooks);
      TrayApp::Options options;
      options.appVersion = appVersion;
      options.quit = [] { QApplication::quit(); };
      TrayApp trayApp(controller, updater, options);
      tray = &trayApp;
      if (!QSystemTrayIcon::isSystemTrayAvailable()) logLine("Calvex: no system tray yet; the icon appears when one starts");
      trayApp.show();
      controller.startPolling();
      rc = QApplication::exec();
      tray = nullptr;
    }  // the controller kills its children and joins its threads here
  }

  int children = 0;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) ++children;
  bool anyLeft = ::waitpid(-1, nullptr, WNOHANG) == 0;
  // Qt's pool threads are waited for as the application object goes, but a
  // thread that has signalled its end may still be leaving the kernel's
  // list for a moment: the count is taken once it settles (at most 1 s).
  int threads = threadCount();
  for (int i = 0; i < 100 && threads > 1; ++i) {
    ::usleep(10000);
    threads = threadCount();
  }
  logLine(fmt::format("Calvex: quit (threads {}, agent children left {})", threads, children + (anyLeft ? 1 : 0)));
  return rc;
}
