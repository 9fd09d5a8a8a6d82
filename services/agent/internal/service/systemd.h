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
// saying how to enable lingering. With one but without lingering, the user's
// manager stops (and the agent with it) shortly after the owner's last
// session ends, and nothing starts at boot: install's note, from
// "loginctl show-user", says so and names the command that changes it. Calls
// block on the tool runs; one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/process/command.h"
#include "services/agent/internal/service/service.h"

namespace calvex::service {

inline constexpr std::string_view kUnitName = "ai.calvex.agent.service";

inline const ErrorKind kErrNoUserManager{"no systemd user instance"};

// The search path systemd gives a user unit that sets none (the smallest of
// the builds' defaults).
inline constexpr std::string_view kUserUnitPath = "/usr/local/bin:/usr/bin:/bin";

// Install's note without lingering ({0}: the user), and when lingering could
// not be checked ({0}: why, {1}: the user).
inline constexpr std::string_view kNoteLingerOff =
    "lingering is off for {0}: systemd stops the agent when your last session ends, and starts it "
    "again only at your next login, not at boot.\n"
    "To keep the node running after you log out and start it at boot, run once:\n"
    "  loginctl enable-linger {0}\n";
inline constexpr std::string_view kNoteLingerUnknown =
    "could not tell whether lingering is on for {1} ({0}); without it systemd stops the agent when "
    "your last session ends, and starts it again only at your next login, not at boot.\n"
    "To keep the node running after you log out and start it at boot, run once:\n"
    "  loginctl enable-linger {1}\n";

struct SystemdOptions {
  std::string unitDir{};  // see userUnitDir
  process::CommandRunner* runner = nullptr;  // runs systemctl and loginctl; required
  Duration toolTimeout = std::chrono::seconds(30);  // each systemctl and loginctl run
  uint32_t uid = 0;      // whose lingering is asked
  std::string user{};    // the login name the note shows; the uid when empty
};

class Systemd final : public Manager {
 public:
  explicit Systemd(SystemdOptions opts);

  Status install(const Context& ctx, const JobSpec& spec) override;
  Status uninstall(const Context& ctx) override;
  Status start(const Context& ctx) override;
  Status stop(const Context& ctx) override;
  Result<ServiceStatus> query(const Context& ctx) override;
  std::string defaultSearchPath() const override { return std::string(kUserUnitPath); }
  // Empty while lingering is on; otherwise what that means and the command
  // that turns it on.
  std::string installNote(const Context& ctx) override;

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

// Whether "loginctl show-user <uid> --property=Linger" says lingering is on:
// its "Linger=" line, "yes" or "no"; nullopt for anything else.
std::optional<bool> parseLinger(std::string_view output);

// Running, PID and detail from "systemctl show" lines (MainPID, ActiveState,
// ExecMainStatus, in any order). A unit that is not running but not stopped
// either (failed, or waiting to be restarted) gets the detail with its last
// exit status; a stopped one gets none.
ServiceStatus parseSystemctlShow(std::string_view output);

}  // namespace calvex::service
