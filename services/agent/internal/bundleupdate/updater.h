// One whole-bundle update attempt, while the tray app is not running:
//
//   tray running? ─ marker pending? ─ owner opted out? ─ feed info ─ appcast
//   ─ newest item ─ rollout phase (unless directed) ─ tray absent for the
//   grace period ─ download (≤ 1 GiB) ─ length ─ signature ─ Stage
//   ─ pause contribution ─ drain ─ update lock ─ tray re-check ─ marker ─ Swap
//
// Every step yields: a tray that appears, jobs that do not drain, or the
// tray's own updater holding the update lock abandon the attempt (staging
// removed, contribution resumed) without an error; failures are returned.
// Check reads the clock and sleeps only through the Clock it is given.
//
// An Updater is used by one task (the bundle loop); Check blocks for the
// whole attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/telemetry/logger.h"
#include "packages/bundlecore/platform.h"

namespace calvex::http {
class Client;
}

namespace calvex::bundleupdate {

using namespace std::chrono_literals;

inline constexpr Duration kDefaultGUIGrace = 10min;
inline constexpr Duration kDefaultDrainWait = 10min;
inline constexpr Duration kPollStep = 15s;
inline constexpr size_t kAppcastMaxBytes = size_t(1) << 20;
inline constexpr size_t kArchiveMaxBytes = size_t(1) << 30;

inline constexpr std::string_view kMsgOutOfPhase = "bundle update out of rollout phase; waiting";
inline constexpr std::string_view kMsgGUIDuringGrace =
    "bundle update aborted: GUI became active during grace period";
inline constexpr std::string_view kMsgNotDrained =
    "bundle update aborted: inflight jobs did not drain in time";
inline constexpr std::string_view kMsgGUIMidUpdate =
    "bundle update aborted: GUI started mid-update";
inline constexpr std::string_view kMsgLockHeld =
    "bundle update aborted: the app's updater holds the update lock";
inline constexpr std::string_view kMsgMarkerFailed = "could not write bundle-update pending marker";
inline constexpr std::string_view kMsgInstalled = "bundle update installed";
inline constexpr std::string_view kMsgAwaitingCommit =
    "bundle update waits for the installed update's commit";
inline constexpr std::string_view kMsgOwnerOptedOut =
    "bundle update skipped: automatic install turned off by the owner";

// What the updater needs of the hub link. Thread-safe.
class Link {
 public:
  virtual ~Link() = default;
  // Registered on the current connection, and since when.
  virtual std::pair<bool, WallTime> Connected() const = 0;
  // Jobs running now.
  virtual int64_t Inflight() const = 0;
  // From pauseContribution until resumeContribution the node takes no new
  // job (so the in-flight count can only fall while the update drains); the
  // owner's and the hub's own contribution setting is left as it is and
  // applies again after resumeContribution.
  virtual void pauseContribution() = 0;
  virtual void resumeContribution() = 0;
};

struct UpdaterOptions {
  std::string currentVersion;
  std::string nodeID;
  std::string dataDir;
  Duration guiGrace{0};   // 0 or less: kDefaultGUIGrace
  Duration drainWait{0};  // 0 or less: kDefaultDrainWait
  Duration pollStep = kPollStep;
  Platform platform;
  Link* link = nullptr;
  const http::Client* client = nullptr;
  const Clock* clock = &realClock();
  telemetry::Logger log{};
};

// Why an attempt runs: the timer, or a hub directive (which skips the
// rollout phase) naming a target version.
struct Attempt {
  bool directed = false;
  std::string target;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions opts);
  // One attempt: true when a new bundle was installed (the agent should
  // stop so the service starts it).
  Result<bool> Check(const Context& ctx, const Attempt& attempt = {});

  const UpdaterOptions& options() const { return opts_; }

 private:
  // GET url, status 200, at most cap bytes of body.
  Result<std::string> fetch(const Context& ctx, const std::string& url, size_t cap);
  // The tray stays away for the whole grace period.
  bool guiAbsentFor(const Context& ctx);
  // No job in flight before the drain wait ends.
  bool drained(const Context& ctx);

  UpdaterOptions opts_;
};

}  // namespace calvex::bundleupdate
