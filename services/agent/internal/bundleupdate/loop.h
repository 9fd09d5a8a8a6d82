// The bundle update tasks a bundle-managed `agent run` starts:
//
// bundleUpdateLoop checks the feed on a timer (first after the shorter of
// the interval and 5 minutes, then a full interval after each attempt that
// installed nothing) and at once for each hub directive (rollout phase
// skipped; a downgrade directive is ignored, as the feed carries only the
// latest release). After an install it calls stop and ends, so the service
// starts the new bundle. At its start it removes staging directories left by
// dead agent processes.
//
// bundleCommitOnHealthy commits a bundle on probation once the hub link has
// held one connection for 60 s, polling every 5 s.
//
// Both block until their context ends (or they are done) and sleep only
// through the Clock given.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"
#include "packages/bundlecore/platform.h"
#include "services/agent/internal/bundleupdate/updater.h"
#include "services/agent/internal/config/config.h"

namespace calvex::bundleupdate {

inline constexpr Duration kDefaultInterval = 6h;
inline constexpr Duration kFirstCheckCap = 5min;
inline constexpr Duration kCommitPoll = 5s;
inline constexpr Duration kProbation = 60s;

inline constexpr std::string_view kMsgUnavailable = "headless bundle self-update unavailable";
inline constexpr std::string_view kMsgEnabled = "headless bundle self-update enabled (ADR-0052)";
inline constexpr std::string_view kMsgDowngradeIgnored =
    "bundle downgrade directive ignored (appcast only carries the latest version)";
inline constexpr std::string_view kMsgAttemptFailed = "bundle update attempt failed";
inline constexpr std::string_view kMsgStopping =
    "bundle update installed; stopping so launchd restarts onto the new bundle";
inline constexpr std::string_view kMsgCommitFailed = "bundle update commit failed";
inline constexpr std::string_view kMsgCommitted = "bundle update committed after probation";

// Waits for the next hub directive until ctx ends (nullopt then).
using DirectiveSource = std::function<std::optional<protocol::UpdateDirective>(const Context& ctx)>;

// What the loop takes from its process; tests substitute each.
struct LoopDeps {
  std::optional<std::string> executable;  // nullopt: unknown
  std::string version;                    // the running agent's
  const Clock* clock = &realClock();
  const http::Client* client =
      nullptr;  // nullptr: one of the loop's own, without an overall time limit
  // The platform of the bundle; empty: NewPlatform, its tools run with the
  // configuration's environment.
  std::function<Result<Platform>(const std::string& exe, const telemetry::Logger& log)> newPlatform{};
};

void bundleUpdateLoop(const Context& ctx, const std::string& nodeID, Link& link,
                      const telemetry::Logger& log, const std::function<void()>& stop,
                      const DirectiveSource& directives, const config::Config& cfg,
                      const LoopDeps& deps);

void bundleCommitOnHealthy(const Context& ctx, const std::string& dataDir,
                           const std::string& bundleRoot, const Link& link,
                           const telemetry::Logger& log, const Clock& clock = realClock());

}  // namespace calvex::bundleupdate
