// The tray app's face: the menu-bar (tray) icon that follows the node's
// connection, and the frameless drop-down that renders the menu model and
// turns its clicks into controller and updater calls. It holds nothing of
// its own but whether the details are expanded; everything else is read
// from the controller whenever it changes. GUI thread only.
#pragma once

#include <QFrame>
#include <QSystemTrayIcon>
#include <memory>
#include <optional>

#include "menubar/core/controller.h"
#include "menubar/core/menu_model.h"
#include "menubar/core/updater.h"
#include "menubar/ui/menu_view.h"

namespace calvex::menubar {

class TrayApp {
 public:
  struct Options {
    std::optional<std::string> appVersion;
    bool reduceMotion = false;
    // Asked to end the app ("Quit Calvex").
    std::function<void()> quit;
  };
  // The controller and updater must outlive the TrayApp.
  TrayApp(AgentController& controller, AppUpdater& updater, Options options);
  ~TrayApp();

  // Puts the icon in the tray.
  void show();
  // The controller's state changed: icon, tooltip and an open drop-down follow.
  void stateChanged();
  // Opens the drop-down below (or above) anchor, or closes it when open.
  void togglePopup(const QRect& anchor);
  bool popupVisible() const;

  MenuModel model() const;
  QSystemTrayIcon& trayIcon() { return tray_; }

 private:
  void onAction(MenuAction action, bool value);
  void updateIcon();

  AgentController& controller_;
  AppUpdater& updater_;
  Options options_;
  QSystemTrayIcon tray_;
  std::unique_ptr<QFrame> popup_;
  MenuView* view_ = nullptr;
  bool showDetails_ = false;
  std::optional<bool> iconOnline_;
};

}  // namespace calvex::menubar
