// BundleFramework: the app updates its own installed bundle with the core the
// agent's bundle updater uses (packages/bundlecore), as an UpdateFramework.
//
// One session, on a worker thread of its own, every step reported to the
// driver on the UI thread (and every answer awaited there):
//
//   update lock ─ no marker pending ─ feed info ─ appcast ─ newest item
//   ─ found? (install | dismiss) ─ download ≤ 1 GiB with progress ─ length
//   ─ signature ─ stage (unpack, layout, version, agent self-check)
//   ─ the delegate installs at once (or ready? install | dismiss)
//   ─ installing: marker re-checked, atomic exchange ─ installed
//   ─ relaunch the app from the bundle
//
// The update lock (".calvex-update.lock" beside the bundle) is held for the
// whole session, so the agent's updater never exchanges the bundle under it;
// the agent's pending marker ("bundle-update-pending.json" in its data
// directory) refuses a session: the retained bundle is the agent's only way
// back until it commits. The bundle this app replaced stays at R.previous
// until the relaunched app starts (start() removes it then, when no marker is
// pending). Any failure removes the staging directory and changes nothing at
// the bundle path.
//
// Threads: construct, call and destroy on the UI thread. The destructor
// cancels a running session and joins its worker; steps still queued for the
// UI thread are dropped when they come up.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "menubar/core/controller.h"
#include "menubar/core/updater.h"
#include "packages/bundlecore/platform.h"
#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/process/command.h"

namespace calvex::http {
class Client;
}

namespace calvex::menubar {

inline constexpr std::string_view kMsgUpToDate = "You're up to date.";
inline constexpr std::string_view kMsgLockHeld = "Another update of Calvex is in progress; try again later.";
inline constexpr std::string_view kMsgAwaitingCommit =
    "The last update is still being confirmed by the agent; try again in a few minutes.";

struct BundleFrameworkOptions {
  std::string bundleRoot;  // the installed bundle, R
  std::shared_ptr<const bundleupdate::BundleFormat> format;
  std::string dataDir;  // the agent's
  UiQueue* ui = nullptr;
  const http::Client* client = nullptr;  // nullptr: one of its own
  process::CommandRunner* runner = nullptr;  // runs the bundle tools; required
  const Clock* clock = &realClock();
  pid_t pid = 0;  // names the staging directory
  // Starts the app of the bundle at root and ends this one (UI thread).
  std::function<void(const std::string& root)> relaunch;
  std::function<void(std::string_view)> log;
};

class BundleFramework final : public UpdateFramework {
 public:
  BundleFramework(BundleFrameworkOptions opts, UserDriver& driver, UpdaterDelegate& delegate);
  ~BundleFramework() override;
  BundleFramework(const BundleFramework&) = delete;
  BundleFramework& operator=(const BundleFramework&) = delete;

  // Reads the bundle's version and removes the bundle the last update of
  // this app replaced (when no marker is pending and no one holds the lock).
  Status start() override;
  bool sessionInProgress() const override { return session_; }
  bool canCheck() const override { return started_ && !session_; }
  void checkForUpdates() override;

  const std::string& currentVersion() const { return version_; }

 private:
  struct Session;
  void run(const std::shared_ptr<Session>& s);
  // On the UI thread, unless the framework is gone by then.
  void post(std::function<void()> f);

  BundleFrameworkOptions opts_;
  UserDriver& driver_;
  UpdaterDelegate& delegate_;
  std::unique_ptr<http::Client> ownClient_;
  std::string version_;
  bool started_ = false;
  bool session_ = false;
  Cancelable cancel_ = withCancel(Context());
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::thread worker_;
};

}  // namespace calvex::menubar
