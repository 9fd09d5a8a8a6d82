// Linux: the agent runs as a systemd user unit.
#if defined(__linux__)

#include <pwd.h>
#include <unistd.h>

#include "packages/process/process.h"
#include "services/agent/internal/service/systemd.h"

namespace calvex::service {

// The unit directory comes from the home directory and XDG_CONFIG_HOME. The user name comes from
// the password entry, and is "" when that entry is missing. Fails when no home is known.
Result<std::unique_ptr<Manager>> defaultManager(const process::Environment& env, process::CommandRunner& runner) {
  std::string home = userHomeDir(env.get("HOME"));
  if (home.empty()) return fail(Error("cannot determine the home directory ($HOME is not set)"));
  uid_t uid = ::getuid();
  const passwd* pw = ::getpwuid(uid);
  return std::unique_ptr<Manager>(std::make_unique<Systemd>(
      SystemdOptions{.unitDir = userUnitDir(home, env.get("XDG_CONFIG_HOME")),
                     .runner = &runner,
                     .uid = uid,
                     .user = pw && pw->pw_name ? pw->pw_name : ""}));
}

// No app bundle on Linux.
BundleHost thisBundleHost() { return BundleHost::kOther; }

// Delegates to the process library's lookup of the running executable.
Result<std::string> executablePath() { return process::executablePath(); }

}  // namespace calvex::service

#endif
