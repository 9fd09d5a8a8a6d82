// The app's own updates, as the menu and the controller reach them.
//
// The menu's "Check for Updates…" and the hub-directed update (kick, wired
// to the controller's update-target callback) go through AppUpdater. This
// build has no update framework: UnavailableUpdater says so in the menu and
// in the log instead of doing nothing in silence.
//
// Main-thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/clock.h"

namespace calvex::menubar {

class AppUpdater {
 public:
  virtual ~AppUpdater() = default;
  // Whether a check can start now; the menu's button is disabled otherwise.
  virtual bool canCheck() const = 0;
  // A check the owner asked for, with the framework's own windows.
  virtual void checkForUpdates() = 0;
  // A silent check the hub asked for; at most one every 600 s.
  virtual void kick() = 0;
  // A line the menu shows under its button; empty for none.
  virtual std::string notice() const = 0;
};

inline constexpr std::string_view kUpdatesUnavailable = "Updates are not available in this build";
inline constexpr Duration kDirectedUpdateSpacing = std::chrono::seconds(600);

class UnavailableUpdater final : public AppUpdater {
 public:
  // log receives one line per directed request it turns down (at most one
  // every 600 s, as the real updater would try).
  UnavailableUpdater(const Clock& clock, std::function<void(std::string_view)> log)
      : clock_(clock), log_(std::move(log)) {}
  bool canCheck() const override { return false; }
  void checkForUpdates() override;
  void kick() override;
  std::string notice() const override { return std::string(kUpdatesUnavailable); }

 private:
  const Clock& clock_;
  std::function<void(std::string_view)> log_;
  std::optional<SteadyTime> lastDirected_;
};

}  // namespace calvex::menubar
