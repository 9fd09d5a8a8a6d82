// The agent's configuration: CALVEX_* environment variables, fed also by two
// files in the data directory. agent.env (written by an installer or the
// owner) fills variables that are unset or empty; portal.env (the agent's
// cache of the settings the hub's portal pushes) supplies six keys below the
// environment. Precedence, highest first: environment, agent.env, portal.env,
// built-in default. Bad values never stop the agent: each falls back as if
// absent.
//
// Load runs once at start-up on the environment main() read: it adds
// agent.env's variables to a copy of that environment, which becomes the
// environment of every child process (Config::Env), and reads every key, the
// owner's overrides of hub settings included, into the record, which is then
// handed out by value. Nothing reads or writes the process environment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/process/environment.h"
#include "packages/protocol/messages.h"

namespace calvex::config {

inline constexpr std::string_view kAgentEnvFile = "agent.env";
inline constexpr std::string_view kPortalEnvFile = "portal.env";
// The most connections CALVEX_DOWNLOAD_CONNECTIONS may ask for.
inline constexpr int64_t kMaxDownloadConnections = 32;
inline const ErrorKind kErrHubURLRequired{"CALVEX_HUB_URL is required"};

// The owner's own values of the settings the hub's portal also pushes, read
// from the environment (agent.env applied) once by Load. Each is set when its
// variable is set, not empty and valid. At run time they beat the hub's node
// settings (resolveNodeSettings), so nothing reads the environment again.
struct OwnerSettings {
  std::optional<bool> Enabled;                 // CALVEX_ENABLED
  std::optional<int64_t> PausedUntil;          // CALVEX_PAUSED_UNTIL
  std::optional<bool> RunOnBattery;            // CALVEX_RUN_ON_BATTERY
  std::optional<std::string> DiskPreset;       // CALVEX_DISK_PRESET
  std::optional<std::string> ServingProfile;   // CALVEX_SERVING_PROFILE, as written
  std::optional<int64_t> MaxLoadedModels;      // CALVEX_MAX_LOADED_MODELS
  // The keys that replace a disk preset's numbers.
  std::optional<int64_t> DiskReservedMB;       // CALVEX_DISK_RESERVED_MB
  std::optional<int64_t> DiskReservePct;       // CALVEX_DISK_RESERVE_PERCENT
  std::optional<int64_t> AutoDownloadMB;       // CALVEX_AUTO_DOWNLOAD_MB

  // The values in env.
  static OwnerSettings fromEnvironment(const process::Environment& env);
};

struct Config {
  std::string HubURL;
  std::string EnrollmentToken;
  std::string Engine;
  std::string EngineModel;
  int64_t MaxLoadedModels = 0;
  std::string ServingProfile;
  int64_t MaxParallel = 0;
  double KVFootprintScale = 0;
  int64_t VRAMBudgetMB = 0;
  std::string LlamaServerBin;
  std::string ModelsDir;
  std::string SDServerBin;
  std::string SDT5xxlRef;
  std::string SDClipLRef;
  std::string SDVAERef;
  int64_t SDSteps = 0;
  double SDCfgScale = 0;
  std::string SDSampler;
  // The largest image side a request may ask for (CALVEX_SD_MAX_IMAGE_SIDE);
  // below 2048 it leaves the cap at 2048.
  int64_t SDMaxImageSide = 0;
  int64_t AutoDownloadMB = 0;
  int64_t DiskReservedMB = 0;
  int64_t DiskReservePct = 0;
  std::string DiskPreset;
  int64_t LlamaCtxSize = 0;
  bool EngineSandbox = false;
  int64_t VRAMReservedMB = 0;
  bool Reserve = false;
  bool Enabled = false;
  bool RunOnBattery = false;
  int64_t PausedUntil = 0;
  std::string DataDir;
  std::string LogLevel;
  std::string LogFile;
  int64_t MinUsableCtx = 0;
  Duration ReconnectMin{0};
  Duration ReconnectMax{0};
  std::string UpdateURL;
  std::string UpdatePubKey;
  Duration UpdateInterval{0};
  Duration BundleGUIGrace{0};
  Duration BundleDrainWait{0};
  std::string EngineManifestURL;
  // The system's temporary directory: TMPDIR, or /tmp when that is empty.
  std::string TempDir;
  // A model download that receives nothing for this long fails (and resumes
  // on the next attempt); 0 or less means never.
  Duration DownloadStall{0};
  // Connections a large model download may use at once (1 to 32; 1 is a
  // single stream).
  int64_t DownloadConnections = 0;
  // Taken by Load for the run-time overrides of hub settings.
  OwnerSettings Owner;
  // SSL_CERT_FILE: a bundle of CAs trusted for HTTPS besides the system's
  // (empty: the system's only).
  std::string CAFile;
  // CALVEX_ALLOW_METAL_BATCH is exactly "1": the datacenter serving profile
  // stays in effect on Apple GPUs.
  bool AllowMetalBatch = false;
  // The environment of child processes and of the installed service: the
  // process environment with the --data-dir option as CALVEX_DATA_DIR and
  // agent.env's variables where it has none. Its PATH is where child
  // programs are looked up; HOME, XDG_CONFIG_HOME and CALVEX_MANAGED place
  // the service.
  process::Environment Env;
  // Env files that exist but were not read (not a regular file, too big,
  // unreadable), for the caller to log: Load runs before any logger exists.
  std::vector<Error> Warnings;
};

// What Load reads besides the env files.
struct LoadOptions {
  // The process environment, as main() read it.
  process::Environment environment{};
  // The --data-dir option; empty when not given. It stands for
  // CALVEX_DATA_DIR, in the record and in the child environment.
  std::string dataDir{};
};

// Fills out completely in every case; the only error is an empty hub URL
// ("CALVEX_HUB_URL is required"), returned beside the filled record.
Status Load(Config& out, const LoadOptions& from);

struct DiskConfig {
  int64_t ReservedMB = 0;
  int64_t ReservePct = 0;
  int64_t AutoDownloadMB = 0;
};
// The preset's row ("minimal", "balanced", "generous", matched exactly; any
// other name gets "balanced"), then each value replaced by the owner's
// CALVEX_DISK_RESERVED_MB, CALVEX_DISK_RESERVE_PERCENT or
// CALVEX_AUTO_DOWNLOAD_MB when that was set and parsed.
DiskConfig ResolveDiskConfig(std::string_view preset, const OwnerSettings& owner);

// The hub's node settings with the owner's values put over them: what the
// hub link and the engine act on, worked out once per settings message.
struct NodeSettings {
  bool Enabled = false;
  int64_t PausedUntil = 0;
  bool RunOnBattery = false;
  // Set when a disk preset applies: the owner's, else the hub's when not
  // empty; resolved with ResolveDiskConfig.
  std::optional<DiskConfig> Disk;
  std::string ServingProfile;  // the owner's, else the hub's (may be empty)
  int64_t MaxLoadedModels = 0;
};
NodeSettings resolveNodeSettings(const protocol::NodeConfig& hub, const OwnerSettings& owner);

// env's value when set, not empty and valid; else the fallback. For Load;
// the run-time overrides come from Config::Owner.
bool EnvBoolOr(const process::Environment& env, const char* key, bool fallback);
int64_t EnvInt64Or(const process::Environment& env, const char* key, int64_t fallback);

// "datacenter" for "datacenter" or "dc" (trimmed, any case), else "consumer".
std::string NormalizeServingProfile(std::string_view name);

// The parsing rules of the configuration values. Each gives nullopt for an
// empty or malformed text. Integers are parseInt64's (packages/core/text.h).
std::optional<bool> parseBool(std::string_view s);
// A decimal number greater than 0 (no infinities, NaN or hex forms).
std::optional<double> parsePositiveFloat(std::string_view s);

// The lines of an env file as key/value pairs, in file order (duplicates
// kept): lines trimmed, empty and "#" lines skipped, split at the first "=",
// key and value trimmed, lines without "=" or with an empty key skipped.
std::vector<std::pair<std::string, std::string>> parseEnvFile(std::string_view content);

// Sets each variable of the agent.env at path that is unset or empty in env
// (so the first of two lines with the same key wins). A missing or
// unreadable file counts as empty.
// A file that exists but is not read adds an error naming it to warnings.
void applyAgentEnv(const std::string& path, process::Environment& env, std::vector<Error>* warnings = nullptr);
// portal.env at path as a table; a later line replaces an earlier one.
std::map<std::string, std::string> readPortalEnv(const std::string& path, std::vector<Error>* warnings = nullptr);

// The data directory: CALVEX_DATA_DIR when set and not empty; else "calvex"
// in the user's configuration directory (macOS: $HOME/Library/Application
// Support; others: $XDG_CONFIG_HOME, or $HOME/.config when that is empty);
// when that cannot be determined ($HOME empty, or a relative
// $XDG_CONFIG_HOME), "calvex" in $TMPDIR, or in /tmp when that is empty.
// lookup gives a variable's value, "" for unset variables.
std::string dataDirFor(bool darwin, const std::function<std::string(const char*)>& lookup);

}  // namespace calvex::config
