// AgentController: the tray app's only link to the node agent.
//
// The app never links the agent nor opens its control socket: it runs the
// agent program with a fixed argument list as a short-lived child, reads what
// the child prints and publishes the decoded result as ControllerState for
// the menu and the icon. It polls every 2 s from the start of the app, runs
// the menu's actions (browser sign-in, install/start/stop/uninstall of the
// background service, launch at login, the web portal), restarts once per run
// a service that runs an agent of another version, and passes a hub-directed
// update target on to the app's updater.
//
// Threads. The controller and its state belong to the UI thread: create,
// call and destroy it there. Each operation that runs agent children (a poll
// cycle, a user action) runs on a background thread of its own, the poll
// loop on one long-lived thread; those threads never touch the state
// themselves but hand every step that reads or writes it to the UI thread
// through the UiQueue and wait for it. So state moves only on the UI thread,
// in the order of the steps, and `changed` is called there after each step
// that changed it. Several children may run at once (a poll cycle and a user
// action).
//
// Destruction (on the UI thread) cancels every operation: children still
// running are killed with everything they started and reaped, background
// threads are joined, and steps still queued for the UI thread are dropped
// when they come up.
//
// Poll cycle (refresh), every step attempted whatever came before:
//   ctl poll         → one child answering the four queries below; an agent
//                      that does not know it (or whose answer does not
//                      decode) is asked the four separately, in this
//                      order, and is not offered ctl poll again for
//                      kPollRetryInterval
//     status --json  → enrollment from disk (enrolled, node id, engine)
//     ctl status     → the live status as a whole; a second miss in a row
//                      shows the node disconnected; an update target that
//                      differs from the app's version goes to onUpdateTarget
//     ctl models     → models
//     ctl account    → account
//   service status   → service; only when it may have changed: on the
//                      first cycle, after a service command (a user action
//                      or the stale-service restart), when the live status
//                      went from answered to missed or back, and otherwise
//                      every kServiceRefreshInterval. It runs systemctl or
//                      launchctl, which costs more than the rest of the
//                      cycle together.
//   launch at login  → launchAtLogin
//   stale service    → once per run: service stop, service start
// then 2 s (from the end of one cycle to the start of the next) on the Clock.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "menubar/core/login_item.h"
#include "menubar/core/records.h"
#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/process/command.h"

namespace calvex::menubar {

// The UI thread's queue: post() may be called from any thread and runs f on
// the UI thread later, in the order posted. Functions still queued when the
// app ends may be dropped.
class UiQueue {
 public:
  virtual ~UiQueue() = default;
  virtual void post(std::function<void()> f) = 0;
};

// What the menu renders.
struct ControllerState {
  AgentStatus status;
  ServiceStatus service;
  std::vector<NodeModel> models;
  AccountInfo account;
  std::string lastCommandError;  // the last failed user action; "" after a success
  bool busy = false;             // a user action runs
  bool enrollmentChecked = false;
  bool launchAtLogin = false;
  bool operator==(const ControllerState&) const = default;
};

// The agent and what every agent child is told; resolved once at start.
struct AgentSetup {
  std::optional<std::string> agentPath;  // nullopt: not found
  std::string appVersion;                // the app's version; "" when unknown
  std::string hubURL;                    // CALVEX_HUB_URL or the build's default
  std::string dataDir;
  std::vector<std::string> environment;  // the app's own, "KEY=value"
};

inline constexpr std::string_view kMissingBinaryText = "calvex binary not found in the app bundle";
inline constexpr Duration kPollInterval = std::chrono::seconds(2);
inline constexpr Duration kServiceRefreshInterval = std::chrono::seconds(30);
inline constexpr Duration kPollRetryInterval = std::chrono::seconds(30);

class AgentController {
 public:
  struct Hooks {
    std::function<void()> changed;                             // state() changed
    std::function<void(const std::string&)> onUpdateTarget;    // a target to update to
    std::function<void(const std::string&)> openURL;           // the default browser
  };

  // The references must outlive the controller.
  AgentController(AgentSetup setup, UiQueue& ui, process::CommandRunner& runner, const Clock& clock,
                  LoginItem& loginItem, Hooks hooks);
  ~AgentController();
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;

  const ControllerState& state() const { return state_; }
  const AgentSetup& setup() const { return setup_; }

  // Starts the poll loop unless it runs; its first cycle starts at once.
  void startPolling();
  // One poll cycle now, beside the loop.
  void refresh();

  // User actions: the command with busy and lastCommandError kept, then a
  // poll cycle.
  void installAndStart();
  void start();
  void stop();
  void uninstall();
  // `agent login` (busy for the whole browser approval); on success the
  // status shows enrolled at once. done, when given, gets the outcome on the
  // UI thread. signInWithBrowser() also polls afterwards, whatever the
  // outcome.
  void loginBrowser(std::function<void(bool)> done = {});
  void signInWithBrowser();

  void setLaunchAtLogin(bool enabled);
  void openDashboard();
  void openEarn();
  // The portal's base address, from the hub URL (https for wss, http for ws).
  std::string portalBase() const;

  // The environment of every agent child: the app's own with CALVEX_HUB_URL,
  // CALVEX_MANAGED=app and CALVEX_DATA_DIR set.
  const std::vector<std::string>& childEnvironment() const { return childEnv_; }

 private:
  class Task;
  struct Answers;
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void spawn(std::function<void(Task&)> body);
  // The command, then a poll cycle.
  void serviceAction(std::vector<std::string> args);
  void reapFinished();
  void pollLoop();

  // The steps, run on a background thread. forceService: ask for the
  // service status whatever the schedule says.
  void refreshWith(Task& t, bool forceService = false);
  Answers askAgent(Task& t);
  bool commandWith(Task& t, std::vector<std::string> args);
  bool loginWith(Task& t);
  void restartServiceIfStaleWith(Task& t);

  void openPortal(const std::string& path);
  void notifyIfChanged(const ControllerState& before);

  AgentSetup setup_;
  UiQueue& ui_;
  process::CommandRunner& runner_;
  const Clock& clock_;
  LoginItem& loginItem_;
  Hooks hooks_;
  std::vector<std::string> childEnv_;
  Cancelable root_;

  // UI thread only.
  ControllerState state_;
  int ctlMisses_ = 0;
  // When the service status is asked again (see the poll cycle above).
  std::optional<bool> lastCtlAnswered_;
  std::optional<SteadyTime> lastServiceQuery_;
  bool serviceCommandRan_ = false;
  // When the agent last failed `ctl poll` (see the poll cycle above).
  std::optional<SteadyTime> pollRefused_;
  int commandsRunning_ = 0;
  bool restartedStaleService_ = false;
  std::optional<std::jthread> pollThread_;
  std::list<Worker> workers_;
};

// The text of a failed agent run, as lastCommandError shows it.
std::string agentExitText(int code, std::string_view output);

// The portal's base address: the live status's hub URL (the static one when
// that is empty) with wss:// as https:// and ws:// as http://, one trailing
// "/" dropped.
std::string portalBaseFor(std::string_view statusHubURL, std::string_view hubURL);
// "/earn/nodes/<id>" with the id as one escaped path segment; "/earn"
// without an id.
std::string dashboardPath(std::string_view nodeID);
// Only http and https addresses with a host are opened.
bool isWebAddress(std::string_view address);

}  // namespace calvex::menubar
