/*
 * Ties the tray icon and a popup frame holding a MenuView to the controller and updater. model()
 * rebuilds a MenuModel from the controller's state and the updater each time the popup opens, or
 * when the state changes while it is open, and the view lays it out. Clicks come back through
 * onAction, which calls the controller or updater and lays the menu out again where the click
 * changes what it shows. The icon image is swapped only when the connection flips.
 */
#include "menubar/ui/tray_app.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "menubar/ui/icons.h"
#include "menubar/ui/qt_locale.h"

namespace calvex::menubar {

TrayApp::TrayApp(AgentController& controller, AppUpdater& updater, Options options)
    : controller_(controller), updater_(updater), options_(std::move(options)) {
  // With Qt::Popup the frame closes itself on a click outside it. It has no Qt parent; the
  // unique_ptr owns it.
  popup_ = std::make_unique<QFrame>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
  popup_->setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(popup_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // A fixed-size constraint keeps the frame at its content's size hint, so adjustSize in
  // togglePopup follows each new layout of the body.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // The view is created without a parent; addWidget reparents it into the popup, which then owns
  // it.
  view_ = new MenuView([this](MenuAction a, bool v) { onAction(a, v); });
  view_->glyph()->setReduceMotion(options_.reduceMotion);
  layout->addWidget(view_);
  view_->setModel(model());

  QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::Context || why == QSystemTrayIcon::DoubleClick) {
      QRect at = tray_.geometry();
      // When the tray cannot report where its icon is, a 1×1 rectangle at the cursor stands in as
      // the anchor.
      togglePopup(at.isValid() ? at : QRect(QCursor::pos(), QSize(1, 1)));
    }
  });
  updateIcon();
}

TrayApp::~TrayApp() = default;

void TrayApp::show() { tray_.show(); }

MenuModel TrayApp::model() const {
  MenuInputs in;
  in.appVersion = options_.appVersion;
  in.hubURL = controller_.setup().hubURL;
  in.showDetails = showDetails_;
  in.canCheckForUpdates = updater_.canCheck();
  in.updateNotice = updater_.notice();
  in.timeOfDay = [](WallTime t) { return shortTimeOfDay(t); };
  return buildMenuModel(controller_.state(), in);
}

void TrayApp::updateIcon() {
  bool online = controller_.state().status.connected;
  // iconOnline_ starts empty, so the first call always sets an icon.
  if (iconOnline_ != online) {
    tray_.setIcon(MenuBarIcon::trayIcon(online));
    iconOnline_ = online;
  }
  tray_.setToolTip(QString::fromStdString("Calvex — " + headerTitle(controller_.state())));
}

void TrayApp::stateChanged() {
  updateIcon();
  // A closed drop-down is laid out when it opens.
  if (popupVisible()) view_->setModel(model());
}

bool TrayApp::popupVisible() const { return popup_->isVisible(); }

void TrayApp::togglePopup(const QRect& anchor) {
  if (popupVisible()) {
    popup_->hide();
    return;
  }
  view_->setModel(model());
  popup_->adjustSize();
  QSize size = popup_->sizeHint();
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  // Below the icon when it sits in the upper half of the screen, else above.
  int y = anchor.center().y() < avail.center().y() ? anchor.bottom() + 4 : anchor.top() - size.height() - 4;
  int x = anchor.center().x() - size.width() / 2;
  // The std::max keeps the upper bound at or above the lower one, as std::clamp requires, when the
  // popup is wider than the screen. For example, with the anchor centred at x 1900 and a 320-wide
  // popup on a screen whose right edge is 1919, x goes from 1740 to 1595.
  x = std::clamp(x, avail.left() + 4, std::max(avail.left() + 4, avail.right() - size.width() - 4));
  y = std::clamp(y, avail.top() + 4, std::max(avail.top() + 4, avail.bottom() - size.height() - 4));
  popup_->move(x, y);
  popup_->show();
  // Polling already runs from the start; this only makes sure of it.
  controller_.startPolling();
}

void TrayApp::onAction(MenuAction action, bool value) {
  switch (action) {
    case MenuAction::kCheckForUpdates: updater_.checkForUpdates(); break;
    case MenuAction::kOpenEarn: controller_.openEarn(); break;
    case MenuAction::kSignIn: controller_.signInWithBrowser(); break;
    case MenuAction::kStop: controller_.stop(); break;
    case MenuAction::kStart: controller_.start(); break;
    case MenuAction::kUninstall: controller_.uninstall(); break;
    case MenuAction::kInstallAndStart: controller_.installAndStart(); break;
    case MenuAction::kDashboard: controller_.openDashboard(); break;
    case MenuAction::kToggleDetails:
      showDetails_ = !showDetails_;
      view_->setModel(model());
      break;
    case MenuAction::kSetLaunchAtLogin:
      // setModel skips a model equal to the last one; forcing lays it out anew, so the switch
      // shows the state the controller kept.
      controller_.setLaunchAtLogin(value);
      view_->setModel(model(), true);  // a refused switch springs back
      break;
    case MenuAction::kQuit:
      // The popup is hidden before the quit callback runs.
      popup_->hide();
      if (options_.quit) options_.quit();
      break;
  }
}

}  // namespace calvex::menubar
