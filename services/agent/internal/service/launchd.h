// The agent as a launchd LaunchAgent: job "ai.calvex.agent" in the user's
// GUI login domain ("gui/<uid>"), defined by the property list
// ~/Library/LaunchAgents/ai.calvex.agent.plist (RunAtLoad, KeepAlive), and
// driven with launchctl:
//
//   install    write plist ─ bootout (ignored) ─ wait until unloaded ─ bootstrap
//              ─┬─ ok ───────────────────────────────────────────┬─ enable (ignored) ─ kickstart
//               └─ failed: bootout ─ wait until unloaded ─ bootstrap ─┘
//   start      plist must exist ─ bootstrap (ignored) ─ enable (ignored) ─ kickstart
//   stop       bootout (launchd keeps it down until start or install)
//   uninstall  bootout (ignored) ─ remove plist
//   query      "launchctl list ai.calvex.agent": its PID and LastExitStatus
//
// Failures of bootout, enable and of start's bootstrap are expected when the
// job is already in the wanted state, so they are not errors. Waiting until
// unloaded polls "launchctl list" every 100 ms for at most 3 s on the given
// clock. Calls block on the launchctl runs; one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/process/command.h"
#include "services/agent/internal/service/service.h"

namespace calvex::service {

inline constexpr std::string_view kPlistFile = "ai.calvex.agent.plist";

struct LaunchdOptions {
  std::string home{};  // the user's home directory
  uid_t uid = 0;       // names the domain "gui/<uid>"
  process::CommandRunner* runner = nullptr;  // runs launchctl; required
  const Clock* clock = &realClock();
  Duration toolTimeout = std::chrono::seconds(30);  // each launchctl run
};

class Launchd final : public Manager {
 public:
  explicit Launchd(LaunchdOptions opts);

  Status install(const Context& ctx, const JobSpec& spec) override;
  Status uninstall(const Context& ctx) override;
  Status start(const Context& ctx) override;
  Status stop(const Context& ctx) override;
  Result<ServiceStatus> query(const Context& ctx) override;
  // launchd's own for agents in the GUI domain.
  std::string defaultSearchPath() const override { return "/usr/bin:/bin:/usr/sbin:/sbin"; }

  const std::string& plistPath() const { return plistPath_; }

 private:
  Result<std::string> launchctl(const Context& ctx, std::vector<std::string> args);
  Status bootstrap(const Context& ctx);
  void bootoutAndWait(const Context& ctx);
  void waitUntilUnloaded(const Context& ctx);

  LaunchdOptions opts_;
  std::string plistPath_;
  std::string domain_;   // "gui/<uid>"
  std::string service_;  // "gui/<uid>/ai.calvex.agent"
};

// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;"; nothing else changes.
std::string escapePlistText(std::string_view s);

// The job's property list, byte for byte.
std::string renderPlist(const JobSpec& spec);

// The integer a "launchctl list" line gives for key: the line must begin with
// the key in double quotes and " = "; the rest, trimmed, less one trailing
// ";", trimmed again, must be a whole decimal integer.
std::optional<int64_t> launchctlInt(std::string_view line, std::string_view key);

// Running, PID and detail from the output of "launchctl list <label>".
ServiceStatus parseLaunchctlList(std::string_view output);

}  // namespace calvex::service
