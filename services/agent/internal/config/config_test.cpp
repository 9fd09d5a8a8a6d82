#include "services/agent/internal/config/config.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/process/process_testing.h"

extern char** environ;

using namespace calvex;
using namespace calvex::config;
using namespace std::chrono_literals;

namespace {

// Each test starts with no CALVEX_ variable set and a fresh data directory in
// CALVEX_DATA_DIR; the environment is put back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e; ++e) saved_.emplace_back(*e);
    for (const auto& kv : saved_) {
      if (kv.starts_with("CALVEX_")) unsetenv(kv.substr(0, kv.find('=')).c_str());
    }
    dir_ = tmp_.str();
    setenv("CALVEX_DATA_DIR", dir_.c_str(), 1);
    setenv("CALVEX_HUB_URL", "wss://hub.test", 1);
  }
  void TearDown() override {
    std::vector<std::string> now;
    for (char** e = environ; *e; ++e) now.emplace_back(*e);
    for (const auto& kv : now) unsetenv(kv.substr(0, kv.find('=')).c_str());
    for (const auto& kv : saved_) {
      auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }
  void writeEnv(std::string_view name, std::string_view text) {
    ASSERT_TRUE(writeFileAtomic(dir_ + "/" + std::string(name), text, 0600));
  }
  Config load() {
    Config c;
    Status st = Load(c, LoadOptions{process::testing::currentEnvironment()});
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }

  std::vector<std::string> saved_;
  TempDir tmp_{"calvex-config"};
  std::string dir_;
};

}  // namespace

TEST_F(ConfigTest, DefaultsOnAnEmptyDataDirectory) {
  Config c = load();
  EXPECT_EQ(c.HubURL, "wss://hub.test");
  EXPECT_EQ(c.Engine, "builtin");
  EXPECT_EQ(c.MaxLoadedModels, 1);
  EXPECT_EQ(c.ServingProfile, "consumer");
  EXPECT_EQ(c.ModelsDir, dir_ + "/models");
  EXPECT_EQ(c.SDSteps, 4);
  EXPECT_EQ(c.SDCfgScale, 1.0);
  EXPECT_EQ(c.SDSampler, "euler");
  EXPECT_EQ(c.DiskPreset, "balanced");
  EXPECT_EQ(c.DiskReservedMB, 10240);
  EXPECT_EQ(c.DiskReservePct, 10);
  EXPECT_EQ(c.AutoDownloadMB, 0);
  EXPECT_EQ(c.LlamaCtxSize, 32768);
  EXPECT_TRUE(c.EngineSandbox);
  EXPECT_EQ(c.VRAMReservedMB, 2048);
  EXPECT_FALSE(c.Reserve);
  EXPECT_TRUE(c.Enabled);
  EXPECT_FALSE(c.RunOnBattery);
  EXPECT_EQ(c.PausedUntil, 0);
  EXPECT_EQ(c.DataDir, dir_);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogFile, dir_ + "/agent.log");
  EXPECT_EQ(c.ReconnectMin, 1s);
  EXPECT_EQ(c.ReconnectMax, 60s);
  EXPECT_EQ(c.UpdateInterval, 6h);
  EXPECT_EQ(c.BundleGUIGrace, 10min);
  EXPECT_EQ(c.BundleDrainWait, 10min);
  EXPECT_TRUE(c.UpdateURL.ends_with("/dl/update-linux-amd64.json") ||
              c.UpdateURL.ends_with("/dl/update-linux-arm64.json"))
      << c.UpdateURL;
  EXPECT_EQ(c.UpdatePubKey.size(), 44u);
  EXPECT_TRUE(c.SDT5xxlRef.ends_with("/t5-v1_1-xxl-encoder-Q5_K_M.gguf"));
  EXPECT_TRUE(c.SDClipLRef.ends_with("/clip_l.safetensors"));
  EXPECT_TRUE(c.SDVAERef.ends_with("/ae.safetensors"));
  EXPECT_TRUE(c.EngineManifestURL.empty());
  EXPECT_EQ(c.DownloadStall, 60s);
  EXPECT_EQ(c.DownloadConnections, 8);
}

TEST_F(ConfigTest, ValuesParseOrFallBack) {
  struct Case {
    const char* key;
    const char* value;
    std::function<bool(const Config&)> check;
  } cases[] = {
      {"CALVEX_SD_CFG_SCALE", "0", [](const Config& c) { return c.SDCfgScale == 1.0; }},
      {"CALVEX_SD_CFG_SCALE", "-2", [](const Config& c) { return c.SDCfgScale == 1.0; }},
      {"CALVEX_SD_CFG_SCALE", "inf", [](const Config& c) { return c.SDCfgScale == 1.0; }},
      {"CALVEX_SD_CFG_SCALE", "NaN", [](const Config& c) { return c.SDCfgScale == 1.0; }},
      {"CALVEX_SD_CFG_SCALE", "1e999", [](const Config& c) { return c.SDCfgScale == 1.0; }},
      {"CALVEX_SD_CFG_SCALE", "0x1p3", [](const Config& c) { return c.SDCfgScale == 1.0; }},
      {"CALVEX_SD_CFG_SCALE", "3.5", [](const Config& c) { return c.SDCfgScale == 3.5; }},
      {"CALVEX_SD_CFG_SCALE", "+.5e1", [](const Config& c) { return c.SDCfgScale == 5.0; }},
      {"CALVEX_KV_FOOTPRINT_SCALE", "-1", [](const Config& c) { return c.KVFootprintScale == 0; }},
      {"CALVEX_KV_FOOTPRINT_SCALE", "0.75", [](const Config& c) { return c.KVFootprintScale == 0.75; }},
      {"CALVEX_ENABLED", "yes", [](const Config& c) { return c.Enabled; }},
      {"CALVEX_ENABLED", "False", [](const Config& c) { return !c.Enabled; }},
      {"CALVEX_ENGINE_SANDBOX", "0", [](const Config& c) { return !c.EngineSandbox; }},
      {"CALVEX_RESERVE", "T", [](const Config& c) { return c.Reserve; }},
      {"CALVEX_RESERVE", "tRUE", [](const Config& c) { return !c.Reserve; }},
      {"CALVEX_RECONNECT_MIN", "5", [](const Config& c) { return c.ReconnectMin == 1s; }},
      {"CALVEX_RECONNECT_MIN", "250ms", [](const Config& c) { return c.ReconnectMin == 250ms; }},
      {"CALVEX_RECONNECT_MAX", "1h30m", [](const Config& c) { return c.ReconnectMax == 90min; }},
      {"CALVEX_UPDATE_INTERVAL", "99999999h", [](const Config& c) { return c.UpdateInterval == 6h; }},
      {"CALVEX_DOWNLOAD_STALL", "2m", [](const Config& c) { return c.DownloadStall == 2min; }},
      {"CALVEX_DOWNLOAD_CONNECTIONS", "1", [](const Config& c) { return c.DownloadConnections == 1; }},
      {"CALVEX_DOWNLOAD_CONNECTIONS", "16", [](const Config& c) { return c.DownloadConnections == 16; }},
      {"CALVEX_DOWNLOAD_CONNECTIONS", "0", [](const Config& c) { return c.DownloadConnections == 8; }},
      {"CALVEX_DOWNLOAD_CONNECTIONS", "33", [](const Config& c) { return c.DownloadConnections == 8; }},
      {"CALVEX_DOWNLOAD_CONNECTIONS", "-4", [](const Config& c) { return c.DownloadConnections == 8; }},
      {"CALVEX_LLAMA_CTX_SIZE", "8192", [](const Config& c) { return c.LlamaCtxSize == 8192; }},
      {"CALVEX_LLAMA_CTX_SIZE", " 8192", [](const Config& c) { return c.LlamaCtxSize == 32768; }},
      {"CALVEX_LLAMA_CTX_SIZE", "8k", [](const Config& c) { return c.LlamaCtxSize == 32768; }},
      {"CALVEX_LLAMA_CTX_SIZE", "1_000", [](const Config& c) { return c.LlamaCtxSize == 32768; }},
      {"CALVEX_SD_STEPS", "+7", [](const Config& c) { return c.SDSteps == 7; }},
      {"CALVEX_MAX_PARALLEL", "99999999999999999999", [](const Config& c) { return c.MaxParallel == 0; }},
      {"CALVEX_PAUSED_UNTIL", "9223372036854775807",
       [](const Config& c) { return c.PausedUntil == INT64_MAX; }},
      {"CALVEX_PAUSED_UNTIL", "-9223372036854775808",
       [](const Config& c) { return c.PausedUntil == INT64_MIN; }},
      {"CALVEX_PAUSED_UNTIL", "9223372036854775808", [](const Config& c) { return c.PausedUntil == 0; }},
      {"CALVEX_SERVING_PROFILE", " DC ", [](const Config& c) { return c.ServingProfile == "datacenter"; }},
      {"CALVEX_SERVING_PROFILE", "DataCenter", [](const Config& c) { return c.ServingProfile == "datacenter"; }},
      {"CALVEX_SERVING_PROFILE", "datacentre", [](const Config& c) { return c.ServingProfile == "consumer"; }},
      {"CALVEX_ENGINE", "echo", [](const Config& c) { return c.Engine == "echo"; }},
      {"CALVEX_LOG_LEVEL", " debug", [](const Config& c) { return c.LogLevel == " debug"; }},  // text: unchanged
      {"CALVEX_MODELS_DIR", "/m", [](const Config& c) { return c.ModelsDir == "/m"; }},
      {"CALVEX_HUB_URL", "", [](const Config& c) { return c.HubURL == "wss://hub.calvex.ai"; }},
      {"TMPDIR", "/scratch/t", [](const Config& c) { return c.TempDir == "/scratch/t"; }},
      {"TMPDIR", "", [](const Config& c) { return c.TempDir == "/tmp"; }},
  };
  for (const auto& c : cases) {
    setenv(c.key, c.value, 1);
    Config cfg;
    (void)Load(cfg, LoadOptions{process::testing::currentEnvironment()});
    EXPECT_TRUE(c.check(cfg)) << c.key << "=" << c.value;
    unsetenv(c.key);
    setenv("CALVEX_HUB_URL", "wss://hub.test", 1);
  }
}

TEST_F(ConfigTest, DiskPresets) {
  struct Case {
    const char* preset;
    const char* extra;  // KEY=VALUE or nullptr
    DiskConfig want;
  } cases[] = {
      {"minimal", nullptr, {20480, 20, 20480}},
      {"balanced", nullptr, {10240, 10, 0}},
      {"generous", nullptr, {5120, 5, 0}},
      {"Minimal", nullptr, {10240, 10, 0}},  // exact match only
      {"huge", nullptr, {10240, 10, 0}},
      {"generous", "CALVEX_DISK_RESERVED_MB=100", {100, 5, 0}},
      {"minimal", "CALVEX_AUTO_DOWNLOAD_MB=abc", {20480, 20, 20480}},
      {"minimal", "CALVEX_DISK_RESERVE_PERCENT=-3", {20480, -3, 20480}},
  };
  for (const auto& c : cases) {
    setenv("CALVEX_DISK_PRESET", c.preset, 1);
    std::string extraKey;
    if (c.extra) {
      std::string kv = c.extra;
      extraKey = kv.substr(0, kv.find('='));
      setenv(extraKey.c_str(), kv.substr(kv.find('=') + 1).c_str(), 1);
    }
    Config cfg = load();
    EXPECT_EQ(cfg.DiskPreset, c.preset);
    EXPECT_EQ(cfg.DiskReservedMB, c.want.ReservedMB) << c.preset;
    EXPECT_EQ(cfg.DiskReservePct, c.want.ReservePct) << c.preset;
    EXPECT_EQ(cfg.AutoDownloadMB, c.want.AutoDownloadMB) << c.preset;
    if (!extraKey.empty()) unsetenv(extraKey.c_str());
  }
}

TEST_F(ConfigTest, PrecedenceEnvironmentAgentEnvPortalEnvDefault) {
  writeEnv("portal.env",
           "# ADR-0029 portal config cache \xE2\x80\x94 written by the agent; do not edit.\n"
           "CALVEX_ENABLED=false\nCALVEX_RUN_ON_BATTERY=true\nCALVEX_DISK_PRESET=minimal\n"
           "CALVEX_PAUSED_UNTIL=1700000000\nCALVEX_SERVING_PROFILE=dc\nCALVEX_MAX_LOADED_MODELS=3\n"
           "CALVEX_LLAMA_CTX_SIZE=4096\n");  // not one of portal.env's keys: ignored
  // Portal values over defaults.
  Config c = load();
  EXPECT_FALSE(c.Enabled);
  EXPECT_TRUE(c.RunOnBattery);
  EXPECT_EQ(c.DiskPreset, "minimal");
  EXPECT_EQ(c.DiskReservedMB, 20480);
  EXPECT_EQ(c.PausedUntil, 1700000000);
  EXPECT_EQ(c.ServingProfile, "datacenter");
  EXPECT_EQ(c.MaxLoadedModels, 3);
  EXPECT_EQ(c.LlamaCtxSize, 32768);

  // agent.env over portal.env; first line of a repeated key wins.
  writeEnv("agent.env",
           "CALVEX_ENABLED=true\nCALVEX_ENABLED=false\n  CALVEX_LOG_LEVEL = debug  \r\n"
           "CALVEX_ENGINE_MODEL=\"quoted\"\nexport CALVEX_SD_SAMPLER=heun\n"
           "CALVEX_MAX_LOADED_MODELS=banana\n");
  c = load();
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.EngineModel, "\"quoted\"");
  EXPECT_EQ(c.SDSampler, "euler");  // "export CALVEX_SD_SAMPLER" is another variable
  EXPECT_EQ(c.MaxLoadedModels, 3);  // agent.env's bad value falls back to portal's
  unsetenv("CALVEX_ENABLED");
  unsetenv("CALVEX_LOG_LEVEL");
  unsetenv("CALVEX_ENGINE_MODEL");
  unsetenv("CALVEX_MAX_LOADED_MODELS");
  unsetenv("export CALVEX_SD_SAMPLER");

  // The environment over both; an empty variable counts as unset.
  setenv("CALVEX_ENABLED", "false", 1);
  setenv("CALVEX_LOG_LEVEL", "", 1);
  c = load();
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.LogLevel, "debug");

  // portal.env: the last of a repeated key wins; a bad portal value gives the default.
  unsetenv("CALVEX_ENABLED");
  unsetenv("CALVEX_LOG_LEVEL");
  std::remove((dir_ + "/agent.env").c_str());
  writeEnv("portal.env", "CALVEX_MAX_LOADED_MODELS=2\nCALVEX_MAX_LOADED_MODELS=5\nCALVEX_ENABLED=yes\n"
                         "CALVEX_SERVING_PROFILE=\n");
  c = load();
  EXPECT_EQ(c.MaxLoadedModels, 5);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.ServingProfile, "consumer");
}

// The child environment is the one given plus agent.env, and the process
// environment stays as it was; --data-dir stands for CALVEX_DATA_DIR.
TEST_F(ConfigTest, ChildEnvironmentAndDataDirOption) {
  unsetenv("SSL_CERT_FILE");  // put back by TearDown
  std::string other = dir_ + "/other";
  ASSERT_TRUE(makeDirs(other, 0700));
  ASSERT_TRUE(writeFileAtomic(other + "/agent.env",
                              "CALVEX_LOG_LEVEL=debug\nSSL_CERT_FILE=/etc/ca.pem\nCALVEX_ALLOW_METAL_BATCH=1\n"
                              "CALVEX_HUB_URL=wss://ignored\n",
                              0600));
  Config c;
  ASSERT_TRUE(Load(c, LoadOptions{process::testing::currentEnvironment(), other}));
  EXPECT_EQ(c.DataDir, other);
  EXPECT_EQ(c.LogFile, other + "/agent.log");
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.HubURL, "wss://hub.test");  // the environment's value stands
  EXPECT_EQ(c.CAFile, "/etc/ca.pem");
  EXPECT_TRUE(c.AllowMetalBatch);
  EXPECT_EQ(c.Env.get("CALVEX_DATA_DIR"), other);
  EXPECT_EQ(c.Env.get("CALVEX_LOG_LEVEL"), "debug");
  EXPECT_EQ(c.Env.get("CALVEX_HUB_URL"), "wss://hub.test");
  EXPECT_EQ(c.Env.get("PATH"), std::getenv("PATH") ? std::getenv("PATH") : "");
  EXPECT_EQ(std::getenv("CALVEX_LOG_LEVEL"), nullptr);
  EXPECT_EQ(std::string(std::getenv("CALVEX_DATA_DIR")), dir_);

  // Only exactly "1" allows Metal batching.
  for (const char* v : {"true", "01", ""}) {
    setenv("CALVEX_ALLOW_METAL_BATCH", v, 1);
    EXPECT_FALSE(load().AllowMetalBatch) << v;
  }
}

TEST_F(ConfigTest, OwnerValuesTakenAtLoadBeatTheHub) {
  writeEnv("agent.env", "CALVEX_RUN_ON_BATTERY=true\nCALVEX_DISK_RESERVED_MB=777\n");
  setenv("CALVEX_SERVING_PROFILE", "dc", 1);
  setenv("CALVEX_ENABLED", "maybe", 1);  // not a bool: the hub's value stands
  setenv("CALVEX_MAX_LOADED_MODELS", "3", 1);
  Config c = load();
  // The environment changing afterwards changes nothing.
  unsetenv("CALVEX_SERVING_PROFILE");
  unsetenv("CALVEX_RUN_ON_BATTERY");
  setenv("CALVEX_PAUSED_UNTIL", "5", 1);

  protocol::NodeConfig hub;
  hub.Enabled = true;
  hub.PausedUntil = 1700000000;
  hub.DiskPreset = "generous";
  hub.ServingProfile = "consumer";
  hub.MaxLoadedModels = 2;
  NodeSettings s = resolveNodeSettings(hub, c.Owner);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.PausedUntil, 1700000000);
  EXPECT_TRUE(s.RunOnBattery);
  ASSERT_TRUE(s.Disk);
  EXPECT_EQ(s.Disk->ReservedMB, 777);  // the owner's key over the hub preset's row
  EXPECT_EQ(s.Disk->ReservePct, 5);
  EXPECT_EQ(s.ServingProfile, "dc");
  EXPECT_EQ(s.MaxLoadedModels, 3);

  // Nothing from the owner and no preset from the hub: the hub's values and
  // no disk settings.
  hub.DiskPreset.clear();
  NodeSettings bare = resolveNodeSettings(hub, OwnerSettings{});
  EXPECT_FALSE(bare.Disk);
  EXPECT_FALSE(bare.RunOnBattery);
  EXPECT_EQ(bare.ServingProfile, "consumer");
  EXPECT_EQ(bare.MaxLoadedModels, 2);
}

TEST_F(ConfigTest, UnreadableOrStrangeEnvFilesAreEmpty) {
  // A directory where the file should be, and a file that is not text.
  ASSERT_EQ(mkdir((dir_ + "/agent.env").c_str(), 0700), 0);
  using namespace std::string_literals;
  writeEnv("portal.env", "\0\xff\xfe=\x01\nCALVEX_ENABLED\0=false\n"s);
  Config c = load();
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.MaxLoadedModels, 1);
  // A file far too big for a settings file is not loaded at all.
  writeEnv("portal.env", "CALVEX_MAX_LOADED_MODELS=9\n" + std::string(2 << 20, '#'));
  EXPECT_EQ(load().MaxLoadedModels, 1);
  // A file the agent may not read.
  if (geteuid() != 0) {
    std::system(("rm -rf " + dir_ + "/agent.env").c_str());
    writeEnv("agent.env", "CALVEX_ENGINE=echo\n");
    chmod((dir_ + "/agent.env").c_str(), 0);
    EXPECT_EQ(load().Engine, "builtin");
  }
}

TEST(EnvFile, ParsesLinesAsWritten) {
  struct Case {
    const char* in;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"", {}},
      {"A=1", {{"A", "1"}}},
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"  A = x y  \r\n", {{"A", "x y"}}},
      {"# comment\n   # indented comment\nA=1", {{"A", "1"}}},
      {"A#=1", {{"A#", "1"}}},
      {"no equals\n=novalue\nB=", {{"B", ""}}},
      {"K=a=b=c", {{"K", "a=b=c"}}},
      {"K='single' \"double\"", {{"K", "'single' \"double\""}}},
      {"K=$HOME\\n", {{"K", "$HOME\\n"}}},
      {"\xC2\xA0K\xE2\x80\x83=\xE3\x80\x80v\xC2\x85", {{"K", "v"}}},  // Unicode spaces trimmed
      {"A=1\rB=2", {{"A", "1\rB=2"}}},  // only newlines end lines
      {"\n\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEnvFile(c.in), c.want) << c.in;
}

TEST(DataDir, RuleForEachSystem) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    bool darwin;
    Env env;
    const char* want;
  } cases[] = {
      {false, {{"CALVEX_DATA_DIR", "/x/"}, {"HOME", "/home/u"}}, "/x/"},
      {true, {{"CALVEX_DATA_DIR", "rel"}}, "rel"},
      {true, {{"HOME", "/Users/u"}}, "/Users/u/Library/Application Support/calvex"},
      {true, {{"HOME", ""}, {"TMPDIR", "/var/folders/t/"}}, "/var/folders/t/calvex"},
      {true, {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/Users/u"}},
       "/Users/u/Library/Application Support/calvex"},
      {false, {{"HOME", "/home/u/"}}, "/home/u/.config/calvex"},
      {false, {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/calvex"},
      {false, {{"XDG_CONFIG_HOME", "rel/xdg"}, {"HOME", "/home/u"}, {"TMPDIR", "/scratch"}},
       "/scratch/calvex"},
      {false, {{"XDG_CONFIG_HOME", "rel"}}, "/tmp/calvex"},
      {false, {}, "/tmp/calvex"},
      {false, {{"CALVEX_DATA_DIR", ""}, {"HOME", "/h"}}, "/h/.config/calvex"},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(dataDirFor(c.darwin, get), c.want);
  }
}
