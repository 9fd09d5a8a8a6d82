// The drop-down menu as data: what the window shows for one controller
// state, top to bottom, and which action each control runs. The toolkit
// layer only lays this out; every text, condition and enabled state is
// decided here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "menubar/core/controller.h"
#include "menubar/core/shapes.h"

namespace calvex::menubar {

enum class MenuAction {
  kCheckForUpdates,
  kOpenEarn,
  kSignIn,
  kStop,
  kStart,
  kUninstall,
  kInstallAndStart,
  kDashboard,
  kToggleDetails,
  kSetLaunchAtLogin,
  kQuit,
};

struct MenuButton {
  MenuAction action;
  std::string text;
  bool enabled = true;
  std::string symbol{};   // a system symbol's name, "" for none
  std::string tooltip{};
  bool operator==(const MenuButton&) const = default;
};

struct DetailRow {
  std::string label;
  std::string value;
  bool operator==(const DetailRow&) const = default;
};

struct EarningsCard {
  std::string today;
  std::string total;
  bool operator==(const EarningsCard&) const = default;
};

struct MenuModel {
  // 1. Header.
  NodeState glyph = NodeState::kOffline;
  std::string title;
  bool spinner = false;
  // 2. Updates, with the updater's notice under the button.
  MenuButton checkForUpdates{MenuAction::kCheckForUpdates, ""};
  std::string updateNotice;
  // 3. Earnings card, only when enrolled.
  std::optional<EarningsCard> earnings;
  // 5. Details, rows shown only when expanded.
  bool detailsExpanded = false;
  std::vector<DetailRow> details;
  // 6-7. The agent's last connection error (orange), the last failed
  // action (red).
  std::string agentError;
  std::string commandError;
  // 9. Either the sign-in block (hint and button) or the service row
  // (buttons, then Dashboard at the far end).
  bool signInBlock = false;
  std::string signInHint;
  std::vector<MenuButton> actions;
  std::optional<MenuButton> dashboard;
  // 10. The "Start at login" switch.
  bool launchAtLogin = false;
  bool operator==(const MenuModel&) const = default;
};

struct MenuInputs {
  std::optional<std::string> appVersion{};  // nullopt shows "?"
  std::string hubURL{};                     // the controller's static hub URL
  bool showDetails = false;
  bool canCheckForUpdates = false;
  std::string updateNotice{};
  // Short local time of day of a moment (for the "Connected" row).
  std::function<std::string(WallTime)> timeOfDay{};
  // Money; Format::currency when unset.
  std::function<std::string(int64_t, const std::string&)> currency{};
};

MenuModel buildMenuModel(const ControllerState& s, const MenuInputs& in);

// Derived values the menu shows.
NodeState nodeStateOf(const AgentStatus& s);
std::vector<std::string> loadedModels(const std::vector<NodeModel>& models);
std::string versionText(const std::string& appVersion, const std::string& agentVersion);
std::string headerTitle(const ControllerState& s);

inline constexpr std::string_view kCheckForUpdatesText = "Check for Updates…";
inline constexpr std::string_view kCheckForUpdatesTip = "Calvex updates itself automatically; check now if you like";
inline constexpr std::string_view kEarnTip = "Open Earn in the portal";
inline constexpr std::string_view kSignInHint = "Add this machine to your account to start contributing.";
inline constexpr std::string_view kSignInText = "Sign in with browser";
inline constexpr std::string_view kWaitingText = "Waiting for approval in your browser…";
inline constexpr std::string_view kStartAtLoginText = "Start at login";
inline constexpr std::string_view kQuitText = "Quit Calvex";

}  // namespace calvex::menubar
