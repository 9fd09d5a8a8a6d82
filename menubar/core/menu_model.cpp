/*
 * Derives the whole menu from one ControllerState and MenuInputs, with no toolkit calls.
 * buildMenuModel fills the header, update button, earnings, detail rows and error texts, and then
 * either the sign-in block or the service buttons with Dashboard. Small helpers give the node
 * state, loaded models, version text and title. Money and time of day go through the injected
 * functions when they are set, else through Format::currency and the local clock.
 */
#include "menubar/core/menu_model.h"

#include <ctime>

#include <fmt/format.h>

#include "menubar/core/format.h"
#include "packages/core/text.h"

namespace calvex::menubar {

namespace {

// Separators go only between items; an empty list gives "".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// "14:05" in the local zone, when the caller gives no locale's own.
std::string localHourMinute(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r is the reentrant POSIX form and fills the caller's tm.
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string serviceText(const ServiceStatus& s) {
  // "Not installed" wins, then running with its pid, then the service's own detail, else a generic
  // stopped text.
  if (!s.installed) return "not installed";
  if (s.running) return fmt::format("running (pid {})", s.pid);
  return s.detail.empty() ? "installed, stopped" : s.detail;
}

}  // namespace

NodeState nodeStateOf(const AgentStatus& s) {
  if (!s.connected) return NodeState::kOffline;
  // Connected with one or more requests in flight is running; connected with none is idle.
  return s.inflight >= 1 ? NodeState::kRunning : NodeState::kIdle;
}

std::vector<std::string> loadedModels(const std::vector<NodeModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    // Only models that are both valid and loaded are listed, in their given order.
    if (m.valid && m.loaded) out.push_back(m.canonicalID);
  }
  return out;
}

std::string versionText(const std::string& appVersion, const std::string& agentVersion) {
  std::string agent(trimSpace(agentVersion));
  // The agent's version is shown only when it is non-blank after trimming and differs; "1.2" with
  // " 1.3\n" gives "1.2 · agent 1.3".
  if (!agent.empty() && agent != appVersion) return appVersion + " · agent " + agent;
  return appVersion;
}

// Order matters: a connection wins over service and enrollment state, and before enrollment is
// checked a disconnected, non-running node reads "Stopped" rather than "Not enrolled".
std::string headerTitle(const ControllerState& s) {
  if (s.status.connected && s.status.inflight >= 1) return "Running inference";
  if (s.status.connected) return "Online";
  if (s.service.running) return "Connecting…";
  if (s.enrollmentChecked && s.status.enrolled) return "Stopped";
  if (s.enrollmentChecked) return "Not enrolled";
  return "Stopped";
}

MenuModel buildMenuModel(const ControllerState& s, const MenuInputs& in) {
  MenuModel m;
  m.glyph = nodeStateOf(s.status);
  m.title = headerTitle(s);
  m.spinner = s.busy;

  m.checkForUpdates = {MenuAction::kCheckForUpdates, std::string(kCheckForUpdatesText), in.canCheckForUpdates,
                       "arrow.down.circle", std::string(kCheckForUpdatesTip)};
  m.updateNotice = in.updateNotice;

  if (s.status.enrolled) {
    auto money = [&](int64_t micros) {
      // Tests can inject a fixed formatter; otherwise the shared Format is used with the account's
      // currency code.
      return in.currency ? in.currency(micros, s.account.currency) : Format::currency(micros, s.account.currency);
    };
    m.earnings = EarningsCard{money(s.account.earnedTodayMicros), money(s.account.earnedTotalMicros)};
  }

  m.detailsExpanded = in.showDetails;
  auto& rows = m.details;
  // The hub the agent reports takes precedence over the controller's static one.
  rows.push_back({"Hub", s.status.hubURL.empty() ? in.hubURL : s.status.hubURL});
  if (!s.status.nodeID.empty()) rows.push_back({"Node", s.status.nodeID});
  rows.push_back({"Engine", s.status.engine.empty() ? "built-in" : s.status.engine});
  auto loaded = loadedModels(s.models);
  // Loaded models take precedence; the status's model list appears only when none are loaded.
  if (!loaded.empty()) {
    rows.push_back({"Loaded", join(loaded, ", ")});
  } else if (!s.status.models.empty()) {
    rows.push_back({"Models", join(s.status.models, ", ")});
  }
  if (auto since = connectedSinceDate(s.status)) {
    // The injected time-of-day function is used when set; otherwise a local "HH:MM".
    rows.push_back({"Connected", in.timeOfDay ? in.timeOfDay(*since) : localHourMinute(*since)});
  }
  rows.push_back({"Service", serviceText(s.service)});
  rows.push_back({"Version", versionText(in.appVersion.value_or("?"), s.status.version)});

  m.agentError = s.status.lastError;
  m.commandError = s.lastCommandError;

  // Every action button is disabled while the controller is busy.
  bool enabled = !s.busy;
  // The sign-in block appears only after enrollment was checked and found missing; before that
  // check the service row is shown.
  if (s.enrollmentChecked && !s.status.enrolled) {
    m.signInBlock = true;
    m.signInHint = std::string(kSignInHint);
    m.actions.push_back(
        {MenuAction::kSignIn, std::string(s.busy ? kWaitingText : kSignInText), enabled, "globe"});
  } else {
    if (s.service.installed) {
      m.actions.push_back(s.service.running ? MenuButton{MenuAction::kStop, "Stop", enabled}
                                            : MenuButton{MenuAction::kStart, "Start", enabled});
      m.actions.push_back({MenuAction::kUninstall, "Uninstall", enabled});
    } else {
      m.actions.push_back({MenuAction::kInstallAndStart, "Install & Start", enabled});
    }
    // Dashboard appears only with the service row, never with sign-in.
    m.dashboard = MenuButton{MenuAction::kDashboard, "Dashboard", enabled};
  }
  m.launchAtLogin = s.launchAtLogin;
  return m;
}

}  // namespace calvex::menubar
