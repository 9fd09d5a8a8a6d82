// The agent as a per-user background service: started at login, restarted
// whenever it exits (an installed update ends the agent and relies on that),
// running without a terminal.
//
// `agent service install|uninstall|start|stop|status` drives a Manager: on
// macOS a launchd LaunchAgent in the user's GUI domain (launchd.h), on Linux
// a systemd user unit (systemd.h). Both managers run the system's own tool
// (launchctl, systemctl) through a command runner, so both are built and
// tested everywhere with fake tools first on PATH; service_darwin.cpp and
// service_linux.cpp only pick the default.
//
// Everything here blocks on short tool runs, each under a time limit, and is
// meant for the one thread of a `service` command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/process/command.h"
#include "packages/process/environment.h"
#include "services/agent/internal/config/config.h"

namespace calvex::service {

inline constexpr std::string_view kLabel = "ai.calvex.agent";
inline constexpr std::string_view kUsage = "usage: agent service install|uninstall|start|stop|status";
inline constexpr std::string_view kErrHubURLRequired =
    "CALVEX_HUB_URL is required to install the service (enroll and configure first)";
inline constexpr std::string_view kErrNoExecutable = "cannot find executable path";
inline constexpr std::string_view kErrNotInstalled = "not installed (run `agent service install`)";

inline constexpr std::string_view kMsgInstalled = "service installed and started";
inline constexpr std::string_view kMsgUninstalled = "service uninstalled";
inline constexpr std::string_view kMsgStarted = "service started";
inline constexpr std::string_view kMsgStopped = "service stopped";

// What the job runs: the program with its arguments, its environment and its
// working directory (none when empty).
struct JobSpec {
  std::string program{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};  // std::map: names in ascending byte order
  std::string workingDir{};
};

// What "status" reports.
struct ServiceStatus {
  bool installed = false;  // the job's definition file exists
  bool running = false;    // the service manager reports a process for it
  int64_t pid = 0;
  std::string unitPath{};  // the definition file
  std::string detail{};    // "not running (last exit status N)" or empty
  bool operator==(const ServiceStatus&) const = default;
};

// The status as printed: two-space indented JSON ("installed", "running",
// then "pid", "unit_path" and "detail" when not 0 / empty) and a line feed.
std::string statusJSON(const ServiceStatus& s);

// "not running (last exit status N)".
std::string notRunningDetail(int64_t lastExitStatus);

// One service manager. Calls block on the tool runs they make.
class Manager {
 public:
  virtual ~Manager() = default;
  // Writes the job definition from spec (replacing any earlier one), loads it
  // and starts it; re-running it applies a changed spec.
  virtual Status install(const Context& ctx, const JobSpec& spec) = 0;
  // Unloads the job and removes its definition; a missing one is fine.
  virtual Status uninstall(const Context& ctx) = 0;
  // Starts the installed job; kErrNotInstalled (and no tool run) without it.
  virtual Status start(const Context& ctx) = 0;
  // Stops the job; it stays down until start or install.
  virtual Status stop(const Context& ctx) = 0;
  virtual Result<ServiceStatus> query(const Context& ctx) = 0;

  // The search path (PATH) the manager gives the job when the job names
  // none: programs the owner's shell finds elsewhere are not found by the
  // service unless their path is recorded.
  virtual std::string defaultSearchPath() const { return "/usr/bin:/bin"; }
  // Said after "installed and started" when the job is bound to the owner's
  // login (it stops at logout and does not start at boot): why, and the
  // command that changes it. Empty when there is nothing to add.
  virtual std::string installNote(const Context&) { return ""; }
};

// The manager of the system the agent was built for (launchd on macOS,
// systemd elsewhere), placed by env's HOME (and XDG_CONFIG_HOME), running its
// tool through runner (which must outlive it) on the real clock. Fails when
// the user's home directory is unknown.
Result<std::unique_ptr<Manager>> defaultManager(const process::Environment& env, process::CommandRunner& runner);

// home ($HOME) when not empty, else the password database's home directory;
// "" when neither is known.
std::string userHomeDir(std::string_view home);

// The absolute path of the running executable (a relative start path is
// resolved against the working directory); an error when it cannot be told.
Result<std::string> executablePath();

// True for a variable that holds a token, password or other credential: it
// never goes into a job definition, which other users may read.
bool isSecretEnvName(std::string_view name);

// The job's environment: every "CALVEX_" entry of environ (name = text before
// the first "=", value = the rest; entries whose "=" comes first skipped),
// except CALVEX_MANAGED and secrets (isSecretEnvName); then CALVEX_DATA_DIR =
// dataDir when none was copied, and CALVEX_MANAGED = "app" when bundled.
std::map<std::string, std::string> CollectEnv(const std::vector<std::string>& environ,
                                              const std::string& dataDir, bool bundled);

// The systems whose app bundles differ.
enum class BundleHost { kMacOS, kOther };

// The host the agent was built for (from service_darwin.cpp or
// service_linux.cpp).
BundleHost thisBundleHost();

// Whether the agent belongs to an app bundle: the one place that decides it,
// for the job's environment and program and for the update paths. Only a
// real bundle counts. On macOS: managedEnv (CALVEX_MANAGED) is "app", the
// executable path is unknown, or the path, with symbolic links resolved where
// possible, contains ".app/Contents/". Elsewhere: the resolved path is the
// agent of an install-directory bundle (<root>/bin/<name> beside
// <root>/calvex-bundle.json); CALVEX_MANAGED=app, which the tray app sets for
// every agent it starts, does not make one, so a tray-installed stand-alone
// agent keeps its own updates.
bool isBundledOn(BundleHost host, std::string_view managedEnv, const std::optional<std::string>& exe);
// The same for the host the agent was built for.
bool isBundled(std::string_view managedEnv, const std::optional<std::string>& exe);

// The program the job runs: outside an app bundle, a launcher beside the
// agent named like it with the first "calvex" replaced by "calvex-launcher"
// when that file exists; otherwise the agent itself.
std::string programPath(const std::string& exe, bool bundled);

inline constexpr std::string_view kServerBinEnv = "CALVEX_LLAMA_SERVER_BIN";

// Where the agent finds llama-server, and where the owner's shell found it.
struct ServerSearch {
  const std::map<std::string, std::string>* jobEnv = nullptr;  // the job's environment so far
  std::string shellPath;    // PATH of the installing process
  std::string servicePath;  // Manager::defaultSearchPath()
  std::string exe;          // the agent's executable
  std::string dataDir;      // the agent's data directory
  std::string workingDir;   // resolves relative entries of shellPath
};

// The llama-server the owner's shell finds on its PATH, as an absolute path,
// when the service would not run that same program by itself; recorded as
// CALVEX_LLAMA_SERVER_BIN in the job. nullopt when the job names a program
// already, when one lies beside the agent or among the provisioned engines
// (the agent takes those before the search path), when the shell finds none,
// or when the service's default search path finds the same file.
std::optional<std::string> serverProgramToRecord(const ServerSearch& s);

// What a `service` command needs from its process; tests substitute each.
struct CommandDeps {
  Manager* manager = nullptr;
  std::optional<std::string> executable;  // nullopt: could not be determined
  std::vector<std::string> environ;       // "NAME=value" entries
  std::string managedEnv;                 // CALVEX_MANAGED
  BundleHost host = thisBundleHost();
  std::string workingDir;                 // of the installing process
  std::FILE* out = stdout;
};

// The `service` command: args is what follows "service"; only the first word
// is looked at. Success prints the word's message (or the status JSON) to
// deps.out, after "install" followed by the manager's install note; a
// missing or unknown word is the usage error.
Status runService(const Context& ctx, const std::vector<std::string>& args,
                  const config::Config& cfg, const CommandDeps& deps);

// The same with this process's executable, the configuration's environment
// (cfg.Env: what the job gets, CALVEX_MANAGED, where the definition goes)
// and the default manager.
Status runService(const std::vector<std::string>& args, const config::Config& cfg,
                  std::FILE* out);

}  // namespace calvex::service
