// The agent as a systemd user unit: "ai.calvex.agent.service" in the user's
// unit directory ($XDG_CONFIG_HOME/systemd/user, by default
// ~/.config/systemd/user), restarted 5 s after every exit and started with
// the user's service manager, driven with "systemctl --user":
//
//   install    write unit ─ daemon-reload ─ enable ─ restart
//   start      unit must exist ─ start
//   stop       stop (the unit stays enabled: it starts again at the next login)
//   uninstall  disable --now ─ remove unit ─ daemon-reload
//   query      show -p MainPID -p ActiveState -p ExecMainStatus
//
// install restarts rather than "enable --now" so that re-running it applies a
// changed unit to a running agent, as on macOS. KillMode=control-group: the
// inference servers the agent started go down with it.
//
// Without a user service manager (no login session and no lingering) every
// systemctl call fails; that failure becomes kErrNoUserManager with a message
// saying how to enable lingering. Calls block on the systemctl runs; one
// thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "packages/process/command.h"
#include "services/agent/internal/service/service.h"

namespace calvex::service {

inline constexpr std::string_view kUnitName = "ai.calvex.agent.service";

inline const ErrorKind kErrNoUserManager{"no systemd user instance"};

struct SystemdOptions {
  std::string unitDir{};  // see userUnitDir
  process::CommandRunner* runner = nullptr;  // runs systemctl; required
  Duration toolTimeout = std::chrono::seconds(30);  // each systemctl run
};

class Systemd final : public Manager {
 public:
  explicit Systemd(SystemdOptions opts);

  Status install(const Context& ctx, const JobSpec& spec) override;
  Status uninstall(const Context& ctx) override;
  Status start(const Context& ctx) override;
  Status stop(const Context& ctx) override;
  Result<ServiceStatus> query(const Context& ctx) override;

  const std::string& unitPath() const { return unitPath_; }

 private:
  Result<std::string> systemctl(const Context& ctx, std::vector<std::string> args);
  Status step(const Context& ctx, std::vector<std::string> args);

  SystemdOptions opts_;
  std::string unitPath_;
};

// The user's unit directory: xdgConfigHome/systemd/user when xdgConfigHome is
// an absolute path (as systemd itself reads it), else home/.config/systemd/user.
std::string userUnitDir(std::string_view home, std::string_view xdgConfigHome);

// The unit file text. Values are quoted and escaped as systemd reads them:
// "%" doubled everywhere (specifiers), "$" doubled in command arguments
// (variable expansion; not in Environment=, where it means nothing), "\" and
// '"' escaped inside quotes. What systemd cannot take is an error: a program
// path that is not absolute or holds a quote, backslash or control character,
// a relative working directory, a control character in any value, an
// environment name other than letters, digits and "_".
Result<std::string> renderUnit(const JobSpec& spec);

// Running, PID and detail from "systemctl show" lines (MainPID, ActiveState,
// ExecMainStatus, in any order). A unit that is not running but not stopped
// either (failed, or waiting to be restarted) gets the detail with its last
// exit status; a stopped one gets none.
ServiceStatus parseSystemctlShow(std::string_view output);

}  // namespace calvex::service
