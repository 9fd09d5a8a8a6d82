// The update window: the standard face of an update session the owner
// started with "Check for Updates…". It shows what the updater found (the
// new version beside the running one, its release notes), the download's
// progress, the installation, and why a check ended (up to date, an error),
// with the buttons each step needs. One window for the app's life, shown
// while a session runs. GUI thread only.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QWidget>
#include <functional>
#include <memory>

#include "menubar/core/updater.h"

namespace calvex::menubar {

inline constexpr std::string_view kUpdateWindowTitle = "Software Update";
inline constexpr std::string_view kInstallButton = "Install Update";
inline constexpr std::string_view kLaterButton = "Later";

class UpdateWindow final : public UserDriver {
 public:
  UpdateWindow();
  ~UpdateWindow() override;

  void showUserInitiatedUpdateCheck(std::function<void()> cancel) override;
  void showUpdateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) override;
  void showUpdateNotFound(const std::string& message, std::function<void()> acknowledge) override;
  void showUpdaterError(const std::string& message, std::function<void()> acknowledge) override;
  void showDownloadInitiated(std::function<void()> cancel) override;
  void showDownloadExpectedLength(int64_t bytes) override;
  void showDownloadReceived(int64_t bytes) override;
  void showExtractionStarted() override;
  void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override;
  void showInstallingUpdate() override;
  void showUpdateInstalledAndRelaunched(std::function<void()> acknowledge) override;
  void showUpdateInFocus() override;
  void dismissUpdateInstallation() override;

  QWidget& widget() { return *window_; }
  QPushButton& primary() { return *primary_; }
  QPushButton& secondary() { return *secondary_; }
  QLabel& heading() { return *heading_; }
  QProgressBar& progress() { return *progress_; }

 private:
  // Sets the texts and which parts show; empty button texts hide them.
  void layOut(const QString& heading, const QString& detail, const QString& primary, const QString& secondary,
              bool notes, bool progress);
  void raise();

  std::unique_ptr<QWidget> window_;
  QLabel* heading_;
  QLabel* detail_;
  QTextBrowser* notes_;
  QProgressBar* progress_;
  QPushButton* primary_;
  QPushButton* secondary_;
  std::function<void()> onPrimary_;
  std::function<void()> onSecondary_;
  int64_t expected_ = 0;
};

}  // namespace calvex::menubar
