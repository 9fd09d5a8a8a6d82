// The app's own updates, as the menu and the controller reach them.
//
//   AppUpdater ── checkForUpdates (the menu's "Check for Updates…", windows)
//       │       └─ kick (hub-directed through the agent's update target:
//       │            silent, at most one every 600 s, never during a session)
//       ▼
//   UpdateFramework ── finds, downloads, checks, stages and installs a
//       │               release, then relaunches the app; reports each step to
//       │               the UserDriver and asks the UpdaterDelegate when to
//       │               install
//       ▼
//   DirectiveUserDriver ── silent: answers every step itself, shows nothing;
//                          otherwise hands each step to the standard driver
//                          (the update window)
//
// The framework is the platform's seam: BundleFramework (bundle_framework.h)
// updates the installed bundle with the core the agent's bundle updater uses;
// UnavailableFramework stands in where the app runs outside a bundle.
//
// Main-thread only: every call here, and every callback of the framework, is
// made on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/core/result.h"

namespace calvex::menubar {

inline constexpr Duration kDirectedUpdateSpacing = std::chrono::seconds(600);
inline constexpr std::string_view kUpdatesUnavailable = "Updates are not available in this build";

// A release the framework found, newer than the running app.
struct UpdateItem {
  std::string version;
  std::string currentVersion;  // the running app's, for the window's text
  std::string notes;           // plain text; may be empty
  int64_t length = 0;          // bytes; 0 when not announced
  bool informationOnly = false;  // nothing to install, only news
};

enum class UpdateChoice { kInstall, kDismiss };

// The steps of an update session, shown to the owner (or answered in
// silence). Each reply or acknowledgement is called once, on the UI thread;
// a session ends with dismissUpdateInstallation.
class UserDriver {
 public:
  virtual ~UserDriver() = default;
  virtual void showUserInitiatedUpdateCheck(std::function<void()> cancel) = 0;
  virtual void showUpdateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) = 0;
  virtual void showUpdateNotFound(const std::string& message, std::function<void()> acknowledge) = 0;
  virtual void showUpdaterError(const std::string& message, std::function<void()> acknowledge) = 0;
  virtual void showDownloadInitiated(std::function<void()> cancel) = 0;
  virtual void showDownloadExpectedLength(int64_t bytes) = 0;
  virtual void showDownloadReceived(int64_t bytes) = 0;
  virtual void showExtractionStarted() = 0;
  virtual void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
  virtual void showInstallingUpdate() = 0;
  virtual void showUpdateInstalledAndRelaunched(std::function<void()> acknowledge) = 0;
  virtual void showUpdateInFocus() = 0;
  virtual void dismissUpdateInstallation() = 0;
};

// Asked once a release is staged: true when it takes over the timing of the
// installation (installNow then starts it); false to ask the owner through
// the driver's ready-to-install step.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual bool willInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) = 0;
};

// A menu-bar app never quits, so a staged update is installed at once: the
// installation is posted to the UI thread (the answer returns first).
class InstallAtOnceDelegate final : public UpdaterDelegate {
 public:
  InstallAtOnceDelegate(std::function<void(std::function<void()>)> post,
                        std::function<void(std::string_view)> log)
      : post_(std::move(post)), log_(std::move(log)) {}
  bool willInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) override;

 private:
  std::function<void(std::function<void()>)> post_;
  std::function<void(std::string_view)> log_;
};

// The updater the app is built with.
class UpdateFramework {
 public:
  virtual ~UpdateFramework() = default;
  // Once, before any check; an error leaves the app without updates.
  virtual Status start() = 0;
  // A session (check, download, install) is under way.
  virtual bool sessionInProgress() const = 0;
  // A check may start now.
  virtual bool canCheck() const = 0;
  // Starts a session that reports to the driver given at construction.
  virtual void checkForUpdates() = 0;
};

// Where the app cannot update itself: starting fails and nothing can be
// checked.
class UnavailableFramework final : public UpdateFramework {
 public:
  Status start() override { return fail(Error(std::string(kUpdatesUnavailable))); }
  bool sessionInProgress() const override { return false; }
  bool canCheck() const override { return false; }
  void checkForUpdates() override {}
};

// Forwards every step to the standard driver, or answers it without any
// window while silent (a directed update): found → install (dismiss for an
// information-only item), ready → install, not found and installed →
// acknowledged, an error → logged and acknowledged. The end of a session
// always reaches the standard driver and clears silent.
class DirectiveUserDriver final : public UserDriver {
 public:
  DirectiveUserDriver(UserDriver& standard, std::function<void(std::string_view)> log)
      : standard_(standard), log_(std::move(log)) {}
  bool silent = false;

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

 private:
  UserDriver& standard_;
  std::function<void(std::string_view)> log_;
};

// Builds the framework for the driver and delegate it is to report to.
using FrameworkFactory =
    std::function<std::unique_ptr<UpdateFramework>(UserDriver& driver, UpdaterDelegate& delegate)>;

class AppUpdater {
 public:
  // Creates the driver over standard, the delegate and the framework, and
  // starts the framework; a failure is logged once ("Calvex: the update
  // framework failed to start: ...") and the app goes on without updates.
  // The owner's stored choice on automatic installs is left as it is.
  AppUpdater(const FrameworkFactory& make, UserDriver& standard, std::function<void(std::function<void()>)> post,
             const Clock& clock, std::function<void(std::string_view)> log);

  // Whether a check can start now; the menu's button is disabled otherwise.
  bool canCheck() const;
  // A check the owner asked for, with windows (also right after a silent one).
  void checkForUpdates();
  // A silent check the hub asked for: not during a session, not within 600 s
  // of the last one, not when no check can start.
  void kick();
  // A line the menu shows under its button; empty for none.
  std::string notice() const { return notice_; }

  DirectiveUserDriver& driver() { return driver_; }

 private:
  const Clock& clock_;
  std::function<void(std::string_view)> log_;
  DirectiveUserDriver driver_;
  InstallAtOnceDelegate delegate_;
  std::unique_ptr<UpdateFramework> framework_;
  bool started_ = false;
  std::optional<SteadyTime> lastDirectedAttempt_;  // none: the distant past
  std::string notice_;
};

}  // namespace calvex::menubar
