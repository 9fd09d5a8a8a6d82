/*
 * Builds the agent's Config from a copy of the process environment and the two env files in the
 * data directory, and holds the parsing rules those values share. Load settles the data directory
 * first, because both files live in it, then lets agent.env fill empty variables in the copy
 * before any key is read, so its values count as the owner's. portal.env stays a separate table,
 * consulted only below six owner settings, and never reaches child processes.
 */
#include "services/agent/internal/config/config.h"

#include <charconv>
#include <cmath>

#include "packages/core/duration.h"
#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/core/text.h"

namespace calvex::config {
namespace {

#if defined(__APPLE__)
// kDarwin picks the data directory layout; kGOOS and kGOARCH name the build in the default update
// URL, e.g. update-linux-arm64.json on an aarch64 Linux build.
constexpr bool kDarwin = true;
constexpr const char* kGOOS = "darwin";
#else
constexpr bool kDarwin = false;
constexpr const char* kGOOS = "linux";
#endif
#if defined(__aarch64__)
constexpr const char* kGOARCH = "arm64";
#else
constexpr const char* kGOARCH = "amd64";
#endif

// An env file bigger than this is not a settings file; it is treated as
// unreadable rather than loaded whole.
constexpr size_t kMaxEnvFile = 1 << 20;

// The variables Load reads: the environment it was given, with agent.env
// applied.
class Vars {
 public:
  // Holds only a reference to env, so it must not be used once Load moves that environment into
  // the record.
  explicit Vars(const process::Environment& env) : env_(env) {}
  // An empty value counts as unset, so every typed getter falls back on it too.
  std::optional<std::string> text(const char* key) const {
    auto v = env_.lookup(key);
    if (!v || v->empty()) return std::nullopt;
    return v;
  }
  std::string textOr(const char* key, std::string fallback) const {
    auto v = text(key);
    return v ? *v : std::move(fallback);
  }
  int64_t intOr(const char* key, int64_t fallback) const { return EnvInt64Or(env_, key, fallback); }
  bool boolOr(const char* key, bool fallback) const { return EnvBoolOr(env_, key, fallback); }
  // Zero and negative texts are rejected by parsePositiveFloat and so give the fallback.
  double positiveFloatOr(const char* key, double fallback) const {
    auto v = text(key);
    if (!v) return fallback;
    return parsePositiveFloat(*v).value_or(fallback);
  }
  Duration durationOr(const char* key, Duration fallback) const {
    auto v = text(key);
    if (!v) return fallback;
    auto d = parseDuration(*v);
    return d ? *d : fallback;
  }

 private:
  const process::Environment& env_;
};

// A missing file is silent; other failures, such as a file over the 1 MiB limit, are recorded when
// warnings is given. Either way the text is empty and the file contributes no variables.
std::string readEnvFile(const std::string& path, std::vector<Error>* warnings) {
  auto r = readFileLimited(path, kMaxEnvFile);
  if (!r && !is(r.error(), kErrNotFound) && warnings) warnings->push_back(r.error());
  return r ? std::move(*r) : std::string();
}

}  // namespace

// Only these six spellings each way count; yes or tRuE give nullopt, leaving the caller's
// fallback.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<double> parsePositiveFloat(std::string_view s) {
  // [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
  std::string_view body = s;
  // The grammar is checked by hand so that forms from_chars would still take, such as inf or nan,
  // are refused before parsing.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  size_t i = 0, digits = 0;
  auto isDigit = [&](size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  while (isDigit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (isDigit(i)) ++i, ++digits;
  }
  // At least one digit on either side of the point: .5 and 5. pass, a lone . does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!isDigit(i)) return std::nullopt;
    while (isDigit(i)) ++i;
  }
  // Trailing text, as in 1.5x or 1e+, fails here or at the exponent check.
  if (i != body.size()) return std::nullopt;
  // from_chars takes no '+'; a leading '-' can only give a non-positive value.
  std::string_view num = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  // An out-of-range value such as 1e999 sets an error code and is rejected.
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

bool EnvBoolOr(const process::Environment& env, const char* key, bool fallback) {
  auto v = env.lookup(key);
  if (!v || v->empty()) return fallback;
  return parseBool(*v).value_or(fallback);
}

int64_t EnvInt64Or(const process::Environment& env, const char* key, int64_t fallback) {
  auto v = env.lookup(key);
  if (!v || v->empty()) return fallback;
  return parseInt64(*v).value_or(fallback);
}

std::string NormalizeServingProfile(std::string_view name) {
  std::string p(trimSpace(name));
  for (char& c : p) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return (p == "datacenter" || p == "dc") ? "datacenter" : "consumer";
}

// A field stays nullopt when its variable is unset, empty or unparsable, e.g. CALVEX_ENABLED=yes,
// so a bad owner value lets the portal or hub value through.
OwnerSettings OwnerSettings::fromEnvironment(const process::Environment& env) {
  Vars vars(env);
  auto envText = [&](const char* key) { return vars.text(key); };
  auto boolean = [&](const char* key) -> std::optional<bool> {
    auto v = envText(key);
    return v ? parseBool(*v) : std::nullopt;
  };
  auto int64 = [&](const char* key) -> std::optional<int64_t> {
    auto v = envText(key);
    return v ? parseInt64(*v) : std::nullopt;
  };
  OwnerSettings o;
  o.Enabled = boolean("CALVEX_ENABLED");
  o.PausedUntil = int64("CALVEX_PAUSED_UNTIL");
  o.RunOnBattery = boolean("CALVEX_RUN_ON_BATTERY");
  o.DiskPreset = envText("CALVEX_DISK_PRESET");
  o.ServingProfile = envText("CALVEX_SERVING_PROFILE");
  o.MaxLoadedModels = int64("CALVEX_MAX_LOADED_MODELS");
  o.DiskReservedMB = int64("CALVEX_DISK_RESERVED_MB");
  o.DiskReservePct = int64("CALVEX_DISK_RESERVE_PERCENT");
  o.AutoDownloadMB = int64("CALVEX_AUTO_DOWNLOAD_MB");
  return o;
}

// Names match exactly, so Minimal gets the balanced row; each owner value replaces only its own
// column, e.g. minimal with CALVEX_AUTO_DOWNLOAD_MB=0 gives 20480, 20, 0.
DiskConfig ResolveDiskConfig(std::string_view preset, const OwnerSettings& owner) {
  DiskConfig d{10240, 10, 0};  // "balanced", also for unknown names
  if (preset == "minimal") d = {20480, 20, 20480};
  if (preset == "generous") d = {5120, 5, 0};
  d.ReservedMB = owner.DiskReservedMB.value_or(d.ReservedMB);
  d.ReservePct = owner.DiskReservePct.value_or(d.ReservePct);
  d.AutoDownloadMB = owner.AutoDownloadMB.value_or(d.AutoDownloadMB);
  return d;
}

// With no preset on either side Disk stays unset; the owner's preset is never empty because empty
// variables read as unset. ServingProfile is passed on without NormalizeServingProfile.
NodeSettings resolveNodeSettings(const protocol::NodeConfig& hub, const OwnerSettings& owner) {
  NodeSettings s;
  s.Enabled = owner.Enabled.value_or(hub.Enabled);
  s.PausedUntil = owner.PausedUntil.value_or(hub.PausedUntil);
  s.RunOnBattery = owner.RunOnBattery.value_or(hub.RunOnBattery);
  std::string preset = owner.DiskPreset.value_or(hub.DiskPreset);
  if (!preset.empty()) s.Disk = ResolveDiskConfig(preset, owner);
  s.ServingProfile = owner.ServingProfile.value_or(hub.ServingProfile);
  s.MaxLoadedModels = owner.MaxLoadedModels.value_or(hub.MaxLoadedModels);
  return s;
}

// Looping while start is at most the size also reads a last line without a newline; after a final
// newline it visits one empty line and stops. Only a whole-line # is a comment and the value keeps
// everything after the first =, so K=a=b # c gives K and a=b # c.
std::vector<std::pair<std::string, std::string>> parseEnvFile(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = trimSpace(content.substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (key.empty()) continue;
    out.emplace_back(key, value);
  }
  return out;
}

// A variable already non-empty, from the process or an earlier line, is left alone; a line with an
// empty value leaves it empty, so a later line with that key can still fill it.
void applyAgentEnv(const std::string& path, process::Environment& env, std::vector<Error>* warnings) {
  for (const auto& [key, value] : parseEnvFile(readEnvFile(path, warnings))) {
    // An environment cannot hold these: a child would see a different
    // variable than the line names.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    if (!env.get(key).empty()) continue;
    env.set(key, value);
  }
}

// These lines go into a table, not the environment, and are not filtered for NUL bytes.
std::map<std::string, std::string> readPortalEnv(const std::string& path, std::vector<Error>* warnings) {
  std::map<std::string, std::string> table;
  for (auto& [key, value] : parseEnvFile(readEnvFile(path, warnings))) table[key] = std::move(value);
  return table;
}

// A relative XDG_CONFIG_HOME does not fall back to HOME: with XDG_CONFIG_HOME=cfg and TMPDIR unset
// the result is /tmp/calvex.
std::string dataDirFor(bool darwin, const std::function<std::string(const char*)>& lookup) {
  std::string explicitDir = lookup("CALVEX_DATA_DIR");
  if (!explicitDir.empty()) return explicitDir;
  std::string base;
  if (darwin) {
    std::string home = lookup("HOME");
    if (!home.empty()) base = home + "/Library/Application Support";
  } else {
    std::string xdg = lookup("XDG_CONFIG_HOME");
    if (!xdg.empty()) {
      if (isAbsPath(xdg)) base = xdg;
    } else {
      std::string home = lookup("HOME");
      if (!home.empty()) base = home + "/.config";
    }
  }
  if (base.empty()) {
    base = lookup("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  return joinPath(base, "calvex");
}

Status Load(Config& c, const LoadOptions& from) {
  // Resetting first means a reused Config keeps no fields or warnings from an earlier call.
  c = Config{};
  process::Environment env = from.environment;
  // Set in the copy, so dataDirFor picks it up and child processes inherit it.
  if (!from.dataDir.empty()) env.set("CALVEX_DATA_DIR", from.dataDir);
  // Settled before agent.env is read, since that file lives here; a CALVEX_DATA_DIR line in
  // agent.env cannot move it.
  c.DataDir = dataDirFor(kDarwin, [&](const char* key) { return env.get(key); });
  applyAgentEnv(joinPath(c.DataDir, kAgentEnvFile), env, &c.Warnings);
  const Vars vars(env);
  auto portal = readPortalEnv(joinPath(c.DataDir, kPortalEnvFile), &c.Warnings);
  auto portalText = [&](const char* key) -> std::optional<std::string> {
    auto it = portal.find(key);
    if (it == portal.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };

  // Read after agent.env is applied, so its values count as the owner's and beat portal.env.
  c.Owner = OwnerSettings::fromEnvironment(env);
  const OwnerSettings& owner = c.Owner;

  // The name is kept as written even when ResolveDiskConfig treats it as balanced.
  c.DiskPreset = owner.DiskPreset.value_or(portalText("CALVEX_DISK_PRESET").value_or("balanced"));
  DiskConfig disk = ResolveDiskConfig(c.DiskPreset, owner);
  c.DiskReservedMB = disk.ReservedMB;
  c.DiskReservePct = disk.ReservePct;
  c.AutoDownloadMB = disk.AutoDownloadMB;

  auto portalInt = [&](const char* key, int64_t def) {
    auto v = portalText(key);
    return v ? parseInt64(*v).value_or(def) : def;
  };
  auto portalBool = [&](const char* key, bool def) {
    auto v = portalText(key);
    return v ? parseBool(*v).value_or(def) : def;
  };

  c.HubURL = vars.textOr("CALVEX_HUB_URL", CALVEX_DEFAULT_HUB_URL);
  c.EnrollmentToken = vars.textOr("CALVEX_ENROLLMENT_TOKEN", "");
  c.Engine = vars.textOr("CALVEX_ENGINE", "builtin");
  c.EngineModel = vars.textOr("CALVEX_ENGINE_MODEL", "");
  // Owner value, then portal.env, then the default: a portal value of abc falls back to 1.
  c.MaxLoadedModels = owner.MaxLoadedModels.value_or(portalInt("CALVEX_MAX_LOADED_MODELS", 1));
  c.ServingProfile = NormalizeServingProfile(
      owner.ServingProfile.value_or(portalText("CALVEX_SERVING_PROFILE").value_or("consumer")));
  c.MaxParallel = vars.intOr("CALVEX_MAX_PARALLEL", 0);
  c.KVFootprintScale = vars.positiveFloatOr("CALVEX_KV_FOOTPRINT_SCALE", 0);
  c.VRAMBudgetMB = vars.intOr("CALVEX_VRAM_BUDGET_MB", 0);
  c.LlamaServerBin = vars.textOr("CALVEX_LLAMA_SERVER_BIN", "");
  c.ModelsDir = vars.textOr("CALVEX_MODELS_DIR", joinPath(c.DataDir, "models"));
  c.SDServerBin = vars.textOr("CALVEX_SD_SERVER_BIN", "");
  c.SDT5xxlRef = vars.textOr("CALVEX_SD_T5XXL_REF", CALVEX_SD_T5XXL_URL);
  c.SDClipLRef = vars.textOr("CALVEX_SD_CLIP_L_REF", CALVEX_SD_CLIP_L_URL);
  c.SDVAERef = vars.textOr("CALVEX_SD_VAE_REF", CALVEX_SD_VAE_URL);
  c.SDSteps = vars.intOr("CALVEX_SD_STEPS", 4);
  c.SDCfgScale = vars.positiveFloatOr("CALVEX_SD_CFG_SCALE", 1.0);
  c.SDSampler = vars.textOr("CALVEX_SD_SAMPLER", "euler");
  c.SDMaxImageSide = vars.intOr("CALVEX_SD_MAX_IMAGE_SIDE", 2048);
  c.LlamaCtxSize = vars.intOr("CALVEX_LLAMA_CTX_SIZE", 32768);
  c.EngineSandbox = vars.boolOr("CALVEX_ENGINE_SANDBOX", true);
  c.VRAMReservedMB = vars.intOr("CALVEX_VRAM_RESERVED_MB", 2048);
  c.Reserve = vars.boolOr("CALVEX_RESERVE", false);
  c.Enabled = owner.Enabled.value_or(portalBool("CALVEX_ENABLED", true));
  c.RunOnBattery = owner.RunOnBattery.value_or(portalBool("CALVEX_RUN_ON_BATTERY", false));
  c.PausedUntil = owner.PausedUntil.value_or(portalInt("CALVEX_PAUSED_UNTIL", 0));
  c.LogLevel = vars.textOr("CALVEX_LOG_LEVEL", "info");
  c.LogFile = vars.textOr("CALVEX_LOG_FILE", joinPath(c.DataDir, "agent.log"));
  c.MinUsableCtx = vars.intOr("CALVEX_MIN_USABLE_CTX", 0);
  c.ReconnectMin = vars.durationOr("CALVEX_RECONNECT_MIN", std::chrono::seconds(1));
  c.ReconnectMax = vars.durationOr("CALVEX_RECONNECT_MAX", std::chrono::seconds(60));
  c.UpdateURL = vars.textOr("CALVEX_UPDATE_URL",
                       std::string(CALVEX_DOWNLOAD_HOST) + "/dl/update-" + kGOOS + "-" + kGOARCH + ".json");
  c.UpdatePubKey = vars.textOr("CALVEX_UPDATE_PUBKEY", CALVEX_DEFAULT_UPDATE_PUBKEY);
  c.UpdateInterval = vars.durationOr("CALVEX_UPDATE_INTERVAL", std::chrono::hours(6));
  c.BundleGUIGrace = vars.durationOr("CALVEX_BUNDLE_GUI_GRACE", std::chrono::minutes(10));
  c.BundleDrainWait = vars.durationOr("CALVEX_BUNDLE_DRAIN_WAIT", std::chrono::minutes(10));
  c.EngineManifestURL = vars.textOr("CALVEX_ENGINE_MANIFEST_URL", "");
  c.TempDir = vars.textOr("TMPDIR", "/tmp");
  c.DownloadStall = vars.durationOr("CALVEX_DOWNLOAD_STALL", std::chrono::seconds(60));
  c.DownloadConnections = vars.intOr("CALVEX_DOWNLOAD_CONNECTIONS", 8);
  // Out-of-range requests such as 0 or 64 go back to 8, not to the nearest bound.
  if (c.DownloadConnections < 1 || c.DownloadConnections > kMaxDownloadConnections) c.DownloadConnections = 8;
  c.CAFile = vars.textOr("SSL_CERT_FILE", "");
  c.AllowMetalBatch = env.get("CALVEX_ALLOW_METAL_BATCH") == "1";
  // Must come last: vars refers to env, and every lookup above goes through it.
  c.Env = std::move(env);

  // Returned only after every field is filled, so the caller still gets a complete record.
  if (c.HubURL.empty()) return fail(kErrHubURLRequired);
  return ok();
}

}  // namespace calvex::config
