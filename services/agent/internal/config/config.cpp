#include "services/agent/internal/config/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "packages/core/duration.h"
#include "packages/core/files.h"
#include "packages/core/pathutil.h"

namespace calvex::config {
namespace {

#if defined(__APPLE__)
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

std::string getenvStr(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> envText(const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string textOr(const char* key, std::string fallback) {
  auto v = envText(key);
  return v ? *v : std::move(fallback);
}

int64_t intOr(const char* key, int64_t fallback) { return EnvInt64Or(key, fallback); }

double positiveFloatOr(const char* key, double fallback) {
  auto v = envText(key);
  if (!v) return fallback;
  return parsePositiveFloat(*v).value_or(fallback);
}

Duration durationOr(const char* key, Duration fallback) {
  auto v = envText(key);
  if (!v) return fallback;
  auto d = parseDuration(*v);
  return d ? *d : fallback;
}

// Width of the UTF-8 encoded white space character at the front or back of s
// (the Unicode White_Space set), 0 when there is none.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq); };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80")) {
    return 3;
  }
  if (s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;  // U+2000..U+200A
  }
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
    std::string_view tail = s.substr(s.size() - w);
    if (spaceAtFront(tail) == w) return w;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string readEnvFile(const std::string& path, std::vector<Error>* warnings) {
  auto r = readFileLimited(path, kMaxEnvFile);
  if (!r && !is(r.error(), kErrNotFound) && warnings) warnings->push_back(r.error());
  return r ? std::move(*r) : std::string();
}

}  // namespace

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
}

std::optional<double> parsePositiveFloat(std::string_view s) {
  // [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  size_t i = 0, digits = 0;
  auto isDigit = [&](size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  while (isDigit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (isDigit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!isDigit(i)) return std::nullopt;
    while (isDigit(i)) ++i;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes no '+'; a leading '-' can only give a non-positive value.
  std::string_view num = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

bool EnvBoolOr(const char* key, bool fallback) {
  auto v = envText(key);
  if (!v) return fallback;
  return parseBool(*v).value_or(fallback);
}

int64_t EnvInt64Or(const char* key, int64_t fallback) {
  auto v = envText(key);
  if (!v) return fallback;
  return parseInt64(*v).value_or(fallback);
}

std::string NormalizeServingProfile(std::string_view name) {
  std::string p(trimSpace(name));
  for (char& c : p) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return (p == "datacenter" || p == "dc") ? "datacenter" : "consumer";
}

OwnerSettings OwnerSettings::fromEnvironment() {
  auto boolean = [](const char* key) -> std::optional<bool> {
    auto v = envText(key);
    return v ? parseBool(*v) : std::nullopt;
  };
  auto int64 = [](const char* key) -> std::optional<int64_t> {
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

DiskConfig ResolveDiskConfig(std::string_view preset, const OwnerSettings& owner) {
  DiskConfig d{10240, 10, 0};  // "balanced", also for unknown names
  if (preset == "minimal") d = {20480, 20, 20480};
  if (preset == "generous") d = {5120, 5, 0};
  d.ReservedMB = owner.DiskReservedMB.value_or(d.ReservedMB);
  d.ReservePct = owner.DiskReservePct.value_or(d.ReservePct);
  d.AutoDownloadMB = owner.AutoDownloadMB.value_or(d.AutoDownloadMB);
  return d;
}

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

void applyAgentEnv(const std::string& path, std::vector<Error>* warnings) {
  for (const auto& [key, value] : parseEnvFile(readEnvFile(path, warnings))) {
    // The environment cannot hold these; setting them would set a different
    // variable than the line names.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    const char* cur = std::getenv(key.c_str());
    if (cur != nullptr && *cur != '\0') continue;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

std::map<std::string, std::string> readPortalEnv(const std::string& path, std::vector<Error>* warnings) {
  std::map<std::string, std::string> table;
  for (auto& [key, value] : parseEnvFile(readEnvFile(path, warnings))) table[key] = std::move(value);
  return table;
}

std::string dataDirFor(bool darwin, const std::function<std::string(const char*)>& getenv) {
  std::string explicitDir = getenv("CALVEX_DATA_DIR");
  if (!explicitDir.empty()) return explicitDir;
  std::string base;
  if (darwin) {
    std::string home = getenv("HOME");
    if (!home.empty()) base = home + "/Library/Application Support";
  } else {
    std::string xdg = getenv("XDG_CONFIG_HOME");
    if (!xdg.empty()) {
      if (isAbsPath(xdg)) base = xdg;
    } else {
      std::string home = getenv("HOME");
      if (!home.empty()) base = home + "/.config";
    }
  }
  if (base.empty()) {
    base = getenv("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  return joinPath(base, "calvex");
}

std::string defaultDataDir() { return dataDirFor(kDarwin, getenvStr); }

Status Load(Config& c) {
  c = Config{};
  c.DataDir = defaultDataDir();
  applyAgentEnv(joinPath(c.DataDir, kAgentEnvFile), &c.Warnings);
  auto portal = readPortalEnv(joinPath(c.DataDir, kPortalEnvFile), &c.Warnings);
  auto portalText = [&](const char* key) -> std::optional<std::string> {
    auto it = portal.find(key);
    if (it == portal.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };

  c.Owner = OwnerSettings::fromEnvironment();
  const OwnerSettings& owner = c.Owner;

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

  c.HubURL = textOr("CALVEX_HUB_URL", CALVEX_DEFAULT_HUB_URL);
  c.EnrollmentToken = textOr("CALVEX_ENROLLMENT_TOKEN", "");
  c.Engine = textOr("CALVEX_ENGINE", "builtin");
  c.EngineModel = textOr("CALVEX_ENGINE_MODEL", "");
  c.MaxLoadedModels = owner.MaxLoadedModels.value_or(portalInt("CALVEX_MAX_LOADED_MODELS", 1));
  c.ServingProfile = NormalizeServingProfile(
      owner.ServingProfile.value_or(portalText("CALVEX_SERVING_PROFILE").value_or("consumer")));
  c.MaxParallel = intOr("CALVEX_MAX_PARALLEL", 0);
  c.KVFootprintScale = positiveFloatOr("CALVEX_KV_FOOTPRINT_SCALE", 0);
  c.VRAMBudgetMB = intOr("CALVEX_VRAM_BUDGET_MB", 0);
  c.LlamaServerBin = textOr("CALVEX_LLAMA_SERVER_BIN", "");
  c.ModelsDir = textOr("CALVEX_MODELS_DIR", joinPath(c.DataDir, "models"));
  c.SDServerBin = textOr("CALVEX_SD_SERVER_BIN", "");
  c.SDT5xxlRef = textOr("CALVEX_SD_T5XXL_REF", CALVEX_SD_T5XXL_URL);
  c.SDClipLRef = textOr("CALVEX_SD_CLIP_L_REF", CALVEX_SD_CLIP_L_URL);
  c.SDVAERef = textOr("CALVEX_SD_VAE_REF", CALVEX_SD_VAE_URL);
  c.SDSteps = intOr("CALVEX_SD_STEPS", 4);
  c.SDCfgScale = positiveFloatOr("CALVEX_SD_CFG_SCALE", 1.0);
  c.SDSampler = textOr("CALVEX_SD_SAMPLER", "euler");
  c.LlamaCtxSize = intOr("CALVEX_LLAMA_CTX_SIZE", 32768);
  c.EngineSandbox = EnvBoolOr("CALVEX_ENGINE_SANDBOX", true);
  c.VRAMReservedMB = intOr("CALVEX_VRAM_RESERVED_MB", 2048);
  c.Reserve = EnvBoolOr("CALVEX_RESERVE", false);
  c.Enabled = owner.Enabled.value_or(portalBool("CALVEX_ENABLED", true));
  c.RunOnBattery = owner.RunOnBattery.value_or(portalBool("CALVEX_RUN_ON_BATTERY", false));
  c.PausedUntil = owner.PausedUntil.value_or(portalInt("CALVEX_PAUSED_UNTIL", 0));
  c.LogLevel = textOr("CALVEX_LOG_LEVEL", "info");
  c.LogFile = textOr("CALVEX_LOG_FILE", joinPath(c.DataDir, "agent.log"));
  c.MinUsableCtx = intOr("CALVEX_MIN_USABLE_CTX", 0);
  c.ReconnectMin = durationOr("CALVEX_RECONNECT_MIN", std::chrono::seconds(1));
  c.ReconnectMax = durationOr("CALVEX_RECONNECT_MAX", std::chrono::seconds(60));
  c.UpdateURL = textOr("CALVEX_UPDATE_URL",
                       std::string(CALVEX_DOWNLOAD_HOST) + "/dl/update-" + kGOOS + "-" + kGOARCH + ".json");
  c.UpdatePubKey = textOr("CALVEX_UPDATE_PUBKEY", CALVEX_DEFAULT_UPDATE_PUBKEY);
  c.UpdateInterval = durationOr("CALVEX_UPDATE_INTERVAL", std::chrono::hours(6));
  c.BundleGUIGrace = durationOr("CALVEX_BUNDLE_GUI_GRACE", std::chrono::minutes(10));
  c.BundleDrainWait = durationOr("CALVEX_BUNDLE_DRAIN_WAIT", std::chrono::minutes(10));
  c.EngineManifestURL = textOr("CALVEX_ENGINE_MANIFEST_URL", "");
  c.TempDir = textOr("TMPDIR", "/tmp");
  c.DownloadStall = durationOr("CALVEX_DOWNLOAD_STALL", std::chrono::seconds(60));

  if (c.HubURL.empty()) return fail(kErrHubURLRequired);
  return ok();
}

}  // namespace calvex::config
