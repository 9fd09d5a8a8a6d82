// When the stand-alone agent updates itself, and how an update is proven.
//
//   selfUpdateLoop   checks the release manifest at most 5 minutes after
//                    start, then every interval, and acts on hub directives;
//                    after an install it pauses contribution, lets the jobs
//                    in flight finish (up to a limit) and stops the run, so
//                    that the service (or the launcher) starts the new binary.
//   commitOnHealthy  commits a pending update once the hub connection has
//                    held for 60 s; a drop starts the minute over.
//   runUpdate        the `agent update` command.
//
// Both tasks take their time from a Clock, run on threads of their own and
// end with the run's context; neither leaves a swap half done (the swap
// completes or rolls back before the loop looks at the context again).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/update/directives.h"
#include "services/agent/internal/update/updater.h"

namespace calvex::update {

inline constexpr Duration kDefaultInterval = 6h;
inline constexpr Duration kFirstCheckCap = 5min;
inline constexpr Duration kCheckTimeout = 5min;
inline constexpr Duration kProbation = 60s;
inline constexpr Duration kProbationPoll = 5s;
// How long an installed update waits for the jobs in flight before it stops
// the agent anyway.
inline constexpr Duration kDrainLimit = 3min;
inline constexpr Duration kDrainPoll = 1s;

inline constexpr std::string_view kMsgDisabledBundle = "self-update disabled (managed app bundle)";
inline constexpr std::string_view kMsgDisabled = "self-update disabled";
inline constexpr std::string_view kMsgEnabled = "self-update enabled";
inline constexpr std::string_view kMsgApplied = "self-update applied; stopping to restart onto the new binary";
inline constexpr std::string_view kMsgCheckFailed = "self-update check failed";
inline constexpr std::string_view kMsgApplyFailed = "self-update apply failed";
inline constexpr std::string_view kMsgInstalled = "self-update installed";
inline constexpr std::string_view kMsgDirectedFetchFailed = "directed-update manifest fetch failed";
inline constexpr std::string_view kMsgDirectedApplyFailed = "directed-update apply failed";
inline constexpr std::string_view kMsgDirectedInstalled = "directed update installed";
inline constexpr std::string_view kMsgDirectedTargetRefused = "directed-update target refused";
inline constexpr std::string_view kMsgDraining = "waiting for jobs in flight before restarting";
inline constexpr std::string_view kMsgCommitFailed = "update commit failed";
inline constexpr std::string_view kMsgCommitted = "self-update committed after probation";
inline constexpr std::string_view kMsgCommitNotOurs = "pending update is for another version; not committing it";
inline constexpr std::string_view kMsgCheckComplete = "update check complete";

inline constexpr std::string_view kErrUpdateBundled =
    "self-update is disabled for the bundled macOS app (ADR-0039); the app updates as a whole signed unit instead";
inline constexpr std::string_view kErrNoUpdateURL = "CALVEX_UPDATE_URL is not set";
inline constexpr std::string_view kErrNoExecutable = "cannot find executable path";
inline constexpr std::string_view kErrUpdatesDisabled =
    "updates disabled: set CALVEX_UPDATE_PUBKEY to the trusted release key";

// The hub connection as the probation watcher sees it; the tunnel provides
// it. Called from the watcher's thread.
class HubConnection {
 public:
  virtual ~HubConnection() = default;
  // Registered on the current connection, and since when (wall time).
  virtual std::pair<bool, WallTime> Connected() const = 0;
};

// What the loop needs to stop without cutting jobs: pause taking work and
// the number of jobs still running. Called from the loop's thread.
class JobDrain {
 public:
  virtual ~JobDrain() = default;
  virtual void PauseContribution() = 0;
  virtual int64_t Inflight() const = 0;
};

// What the agent's process gives the update machinery.
struct SelfUpdateEnv {
  std::string version;                   // the running agent's
  std::optional<std::string> executable; // nullopt: could not be determined
  std::string managedEnv;                // CALVEX_MANAGED
  telemetry::Logger log;
  const Clock* clock = nullptr;          // nullptr: the real clock
  // Handed to NewUpdater (its dataDir and clock are filled in here).
  UpdaterOptions updater{};
};

// The manifest URL of one version: url less a final ".json", "-", the
// version less one leading "v", ".json".
std::string versionedManifestURL(std::string_view url, std::string_view version);

// The long-running task of a stand-alone agent. stop ends the run; drain
// may be null (the agent then stops at once after an install).
void selfUpdateLoop(const Context& ctx, const config::Config& cfg, const SelfUpdateEnv& env,
                    const std::function<void()>& stop, UpdateChannel& directives, JobDrain* drain,
                    Duration drainLimit = kDrainLimit);

// The latest-release check: true when a newer release was installed.
bool applySelfUpdate(const Context& ctx, Updater& u, const std::string& manifestURL, const telemetry::Logger& log);

// Installs exactly target (older included) from its versioned manifest; true
// when installed. A target that is no version token is refused before any
// URL is built from it.
bool applyDirectedUpdate(const Context& ctx, Updater& u, const std::string& manifestURL, const std::string& target,
                         const telemetry::Logger& log);

// The probation watcher: commits the pending update of env.version once hub
// reports a connection that has lasted probation. Ends at once when nothing
// of this version is pending; ends without committing when ctx ends.
void commitOnHealthy(const Context& ctx, const std::string& dataDir, const SelfUpdateEnv& env,
                     const HubConnection& hub, Duration probation = kProbation);

// `agent update`: check, verify and install the latest release (never
// restarting anything); prints "update: latest=%s current=%s" to out.
Status runUpdate(const Context& ctx, const config::Config& cfg, const SelfUpdateEnv& env, std::FILE* out);

}  // namespace calvex::update
