/*
 * Implements the three working pieces of self-update. InstallAtOnceDelegate turns a staged release
 * into an installation posted to the UI thread. DirectiveUserDriver forwards each session step to
 * the standard windows, or answers it itself while silent. AppUpdater builds and starts the
 * framework over that driver and delegate, then gates the owner's checks and the hub's kicks.
 * Silent is set by kick and cleared by an owner's check outside a session and by the end of every
 * session.
 */
#include "menubar/core/updater.h"

#include <fmt/format.h>

namespace calvex::menubar {

bool InstallAtOnceDelegate::willInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) {
  if (log_) {
    log_(fmt::format("Calvex: update {} staged \xe2\x80\x94 installing and relaunching now (menu-bar apps never quit)",
                     item.version));
  }
  // Posting rather than calling defers the installation until after this returns true, so the
  // framework has its answer before the installation runs.
  post_(std::move(installNow));
  return true;
}

void DirectiveUserDriver::showUserInitiatedUpdateCheck(std::function<void()> cancel) {
  if (!silent) standard_.showUserInitiatedUpdateCheck(std::move(cancel));
}

void DirectiveUserDriver::showUpdateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) {
  // While silent, an information-only item has nothing to install and is dismissed; any other item
  // is accepted.
  if (!silent) return standard_.showUpdateFound(item, std::move(reply));
  reply(item.informationOnly ? UpdateChoice::kDismiss : UpdateChoice::kInstall);
}

void DirectiveUserDriver::showUpdateNotFound(const std::string& message, std::function<void()> acknowledge) {
  if (!silent) return standard_.showUpdateNotFound(message, std::move(acknowledge));
  acknowledge();
}

void DirectiveUserDriver::showUpdaterError(const std::string& message, std::function<void()> acknowledge) {
  if (!silent) return standard_.showUpdaterError(message, std::move(acknowledge));
  if (log_) log_(fmt::format("Calvex: directed update failed: {}", message));
  acknowledge();
}

void DirectiveUserDriver::showDownloadInitiated(std::function<void()> cancel) {
  if (!silent) standard_.showDownloadInitiated(std::move(cancel));
}

void DirectiveUserDriver::showDownloadExpectedLength(int64_t bytes) {
  if (!silent) standard_.showDownloadExpectedLength(bytes);
}

void DirectiveUserDriver::showDownloadReceived(int64_t bytes) {
  if (!silent) standard_.showDownloadReceived(bytes);
}

void DirectiveUserDriver::showExtractionStarted() {
  if (!silent) standard_.showExtractionStarted();
}

void DirectiveUserDriver::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
  if (!silent) return standard_.showReadyToInstallAndRelaunch(std::move(reply));
  reply(UpdateChoice::kInstall);
}

void DirectiveUserDriver::showInstallingUpdate() {
  if (!silent) standard_.showInstallingUpdate();
}

void DirectiveUserDriver::showUpdateInstalledAndRelaunched(std::function<void()> acknowledge) {
  if (!silent) return standard_.showUpdateInstalledAndRelaunched(std::move(acknowledge));
  acknowledge();
}

void DirectiveUserDriver::showUpdateInFocus() {
  if (!silent) standard_.showUpdateInFocus();
}

void DirectiveUserDriver::dismissUpdateInstallation() {
  // Forwarded even while silent, so the standard driver always sees a session end; clearing silent
  // here makes the next session show windows unless a kick sets it again.
  standard_.dismissUpdateInstallation();
  silent = false;
}

AppUpdater::AppUpdater(const FrameworkFactory& make, UserDriver& standard,
                       std::function<void(std::function<void()>)> post, const Clock& clock,
                       std::function<void(std::string_view)> log)
    : clock_(clock), log_(log), driver_(standard, log), delegate_(std::move(post), log) {
  // The factory gets references to driver_ and delegate_, which are already built because they are
  // declared before framework_, and framework_ is destroyed before them. A null result falls back
  // to the unavailable framework, which fails to start.
  framework_ = make(driver_, delegate_);
  if (!framework_) framework_ = std::make_unique<UnavailableFramework>();
  if (auto st = framework_->start(); !st) {
    if (log_) log_(fmt::format("Calvex: the update framework failed to start: {}", st.error().message()));
    // The error message becomes the menu's notice, and started_ stays false, so canCheck,
    // checkForUpdates and kick all do nothing from here on.
    notice_ = st.error().message();
    return;
  }
  started_ = true;
}

bool AppUpdater::canCheck() const { return started_ && framework_->canCheck(); }

void AppUpdater::checkForUpdates() {
  if (!started_) return;
  // Silent is cleared only between sessions, so an owner's click during a silent session does not
  // switch that session's remaining steps to windows.
  if (!framework_->sessionInProgress()) driver_.silent = false;
  framework_->checkForUpdates();
}

void AppUpdater::kick() {
  if (!started_ || framework_->sessionInProgress()) return;
  SteadyTime now = clock_.steadyNow();
  // Worked: an attempt at 0 s blocks a kick at 599 s; at 600 s the difference is no longer below
  // the spacing and the kick goes ahead.
  if (lastDirectedAttempt_ && now - *lastDirectedAttempt_ < kDirectedUpdateSpacing) return;
  if (!framework_->canCheck()) return;
  // Recorded only after canCheck passes, so a kick the framework refuses does not use up the 600 s
  // window.
  lastDirectedAttempt_ = now;
  driver_.silent = true;
  framework_->checkForUpdates();
}

}  // namespace calvex::menubar
