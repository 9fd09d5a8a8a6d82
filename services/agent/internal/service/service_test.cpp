#include "services/agent/internal/service/service.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/agent/internal/service/service_testing.h"
#include "services/agent/internal/service/systemd.h"

namespace calvex::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

TEST(CollectEnv, CopiesCalvexVariablesButNoSecretsAndAddsWhatTheJobNeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> environ;
    bool bundled;
    Env want;
  };
  const Case cases[] = {
      {"copies CALVEX_ entries only, splitting at the first =",
       {"CALVEX_HUB_URL=wss://h/?a=b", "PATH=/bin", "calvex_lower=x", "CALVEX_EMPTY=", "HOME=/h",
        "CALVEX_ENGINE=echo"},
       false,
       {{"CALVEX_HUB_URL", "wss://h/?a=b"}, {"CALVEX_EMPTY", ""}, {"CALVEX_ENGINE", "echo"},
        {"CALVEX_DATA_DIR", "/cfg/data"}}},
      {"an entry without = is skipped", {"CALVEX_ODD"}, false, {{"CALVEX_DATA_DIR", "/cfg/data"}}},
      {"the data directory copied wins over the configured one",
       {"CALVEX_DATA_DIR=/from/env"}, false, {{"CALVEX_DATA_DIR", "/from/env"}}},
      {"CALVEX_MANAGED from the shell is never copied",
       {"CALVEX_MANAGED=app", "CALVEX_MANAGED_X=1"}, false,
       {{"CALVEX_MANAGED_X", "1"}, {"CALVEX_DATA_DIR", "/cfg/data"}}},
      {"inside the app bundle CALVEX_MANAGED is app",
       {"CALVEX_MANAGED=shell"}, true, {{"CALVEX_MANAGED", "app"}, {"CALVEX_DATA_DIR", "/cfg/data"}}},
      {"the enrollment token and other secrets stay out",
       {"CALVEX_ENROLLMENT_TOKEN=tok-123", "CALVEX_PROXY_PASSWORD=pw", "CALVEX_UPDATE_PUBKEY=pub",
        "CALVEX_API_KEY=k"},
       false, {{"CALVEX_UPDATE_PUBKEY", "pub"}, {"CALVEX_DATA_DIR", "/cfg/data"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CollectEnv(c.environ, "/cfg/data", c.bundled), c.want) << c.name;
  }
}

TEST(CollectEnv, SecretNames) {
  for (const char* n : {"CALVEX_ENROLLMENT_TOKEN", "CALVEX_TOKEN", "CALVEX_HUB_TOKENS", "CALVEX_SECRET",
                        "CALVEX_PROXY_PASSWORD", "CALVEX_DB_PASSWD", "CALVEX_KEY_PASSPHRASE",
                        "CALVEX_CREDENTIALS", "CALVEX_HUB_CRED", "CALVEX_API_KEY", "CALVEX_PRIVATE_KEY",
                        "CALVEX_S3_ACCESS_KEY_ID", "CALVEX_Enrollment_Token"}) {
    EXPECT_TRUE(isSecretEnvName(n)) << n;
  }
  for (const char* n : {"CALVEX_UPDATE_PUBKEY", "CALVEX_HUB_URL", "CALVEX_DATA_DIR", "CALVEX_TOKENIZER",
                        "CALVEX_KEYBOARD", "CALVEX_ENGINE_SANDBOX", "CALVEX_MAX_PARALLEL"}) {
    EXPECT_FALSE(isSecretEnvName(n)) << n;
  }
}

TEST(Program, LauncherBesideAStandAloneAgent) {
  testing::TempDir dir;
  std::string agent = dir.path + "/calvex-darwin-arm64";
  std::string launcher = dir.path + "/calvex-launcher-darwin-arm64";
  ASSERT_TRUE(writeFileAtomic(agent, "", 0755));
  EXPECT_EQ(programPath(agent, false), agent);  // no launcher yet
  ASSERT_TRUE(writeFileAtomic(launcher, "", 0755));
  EXPECT_EQ(programPath(agent, false), launcher);
  EXPECT_EQ(programPath(agent, true), agent);  // the bundle always runs the agent
  // Only the first "calvex" of the file name is replaced; the directory is kept.
  std::string twice = dir.path + "/calvex-calvex";
  ASSERT_TRUE(writeFileAtomic(dir.path + "/calvex-launcher-calvex", "", 0755));
  EXPECT_EQ(programPath(twice, false), dir.path + "/calvex-launcher-calvex");
  EXPECT_EQ(programPath(dir.path + "/agent", false), dir.path + "/agent");
}

TEST(Program, BundledWhenManagedOrInsideAnAppBundle) {
  testing::TempDir dir;
  std::string inside = dir.path + "/Calvex.app/Contents/Resources/calvex";
  std::filesystem::create_directories(dir.path + "/Calvex.app/Contents/Resources");
  ASSERT_TRUE(writeFileAtomic(inside, "", 0755));
  std::string link = dir.path + "/calvex";
  std::filesystem::create_symlink(inside, link);

  EXPECT_TRUE(isBundled("app", dir.path + "/agent"));
  EXPECT_TRUE(isBundled("", std::nullopt));  // the path cannot be told
  EXPECT_TRUE(isBundled("", inside));
  EXPECT_TRUE(isBundled("", link));  // resolved through the link
  EXPECT_TRUE(isBundled("", "/missing/X.app/Contents/MacOS/calvex"));  // unresolved path used
  EXPECT_FALSE(isBundled("", dir.path + "/agent"));
  EXPECT_FALSE(isBundled("App", dir.path + "/agent"));
}

TEST(Program, BundledInsideALinuxBundle) {
  testing::TempDir dir;
  // <root>/bin/calvex beside <root>/calvex-bundle.json, reached directly or
  // through a link on the owner's PATH; a launcher beside it is not used.
  std::string root = dir.path + "/opt/calvex";
  std::string agent = root + "/bin/calvex";
  std::filesystem::create_directories(root + "/bin");
  ASSERT_TRUE(writeFileAtomic(agent, "", 0755));
  ASSERT_TRUE(writeFileAtomic(root + "/bin/calvex-launcher", "", 0755));
  std::string link = dir.path + "/calvex";
  std::filesystem::create_symlink(agent, link);
  EXPECT_FALSE(isBundled("", agent));  // no manifest yet: a plain install directory
  ASSERT_TRUE(writeFileAtomic(root + "/calvex-bundle.json", "{}", 0644));
  EXPECT_TRUE(isBundled("", agent));
  EXPECT_TRUE(isBundled("", link));
  EXPECT_EQ(programPath(agent, isBundled("", agent)), agent);
  // A manifest beside a directory that is not "bin" is no bundle.
  std::filesystem::create_directories(root + "/libexec");
  ASSERT_TRUE(writeFileAtomic(root + "/libexec/calvex", "", 0755));
  EXPECT_FALSE(isBundled("", root + "/libexec/calvex"));
}

TEST(StatusJSON, OmitsZeroAndEmptyFields) {
  EXPECT_EQ(statusJSON(ServiceStatus{.installed = true, .running = true, .pid = 4242,
                                     .unitPath = "/h/\"q\"<&>.plist", .detail = ""}),
            "{\n  \"installed\": true,\n  \"running\": true,\n  \"pid\": 4242,\n"
            "  \"unit_path\": \"/h/\\\"q\\\"\\u003c\\u0026\\u003e.plist\"\n}\n");
  EXPECT_EQ(statusJSON(ServiceStatus{.installed = true, .unitPath = "/u",
                                     .detail = notRunningDetail(-1)}),
            "{\n  \"installed\": true,\n  \"running\": false,\n  \"unit_path\": \"/u\",\n"
            "  \"detail\": \"not running (last exit status -1)\"\n}\n");
  EXPECT_EQ(statusJSON(ServiceStatus{}), "{\n  \"installed\": false,\n  \"running\": false\n}\n");
}

// Records what the command asks of its manager.
class RecordingManager final : public Manager {
 public:
  Status install(const Context&, const JobSpec& spec) override {
    calls.push_back("install");
    installed = spec;
    return result;
  }
  Status uninstall(const Context&) override { return record("uninstall"); }
  Status start(const Context&) override { return record("start"); }
  Status stop(const Context&) override { return record("stop"); }
  Result<ServiceStatus> query(const Context&) override {
    calls.push_back("query");
    if (!result) return fail(result.error());
    return status;
  }

  std::vector<std::string> calls;
  std::optional<JobSpec> installed;
  Status result = ok();
  ServiceStatus status;

 private:
  Status record(std::string what) {
    calls.push_back(std::move(what));
    return result;
  }
};

class RunServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.HubURL = "wss://hub.example";
    cfg_.DataDir = "/data";
    deps_.manager = &manager_;
    deps_.executable = "/opt/calvex/calvex";
    deps_.environ = {"CALVEX_HUB_URL=wss://hub.example", "CALVEX_ENROLLMENT_TOKEN=tok", "TERM=x"};
    deps_.out = out_;
  }
  void TearDown() override { std::fclose(out_); }
  Status run(std::vector<std::string> args) { return runService(Context(), args, cfg_, deps_); }
  std::string output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
    return text;
  }

  config::Config cfg_;
  RecordingManager manager_;
  CommandDeps deps_;
  std::FILE* out_ = std::tmpfile();
};

TEST_F(RunServiceTest, MissingOrUnknownWordIsTheUsageError) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"Install"}, {"--data-dir", "/x", "install"}, {""}}) {
    auto r = run(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "usage: agent service install|uninstall|start|stop|status");
  }
  EXPECT_TRUE(manager_.calls.empty());
  EXPECT_EQ(output(), "");
}

TEST_F(RunServiceTest, InstallRunsTheAgentWithTheCollectedEnvironment) {
  ASSERT_TRUE(run({"install", "--data-dir", "/data"}));
  EXPECT_EQ(output(), "service installed and started\n");
  ASSERT_TRUE(manager_.installed);
  EXPECT_EQ(manager_.installed->program, "/opt/calvex/calvex");
  EXPECT_THAT(manager_.installed->args, ElementsAre("run"));
  EXPECT_EQ(manager_.installed->env, (Env{{"CALVEX_HUB_URL", "wss://hub.example"}, {"CALVEX_DATA_DIR", "/data"}}));
  EXPECT_EQ(manager_.installed->workingDir, "/data");

  deps_.managedEnv = "app";
  ASSERT_TRUE(run({"install"}));
  EXPECT_EQ(manager_.installed->env.at("CALVEX_MANAGED"), "app");
}

TEST_F(RunServiceTest, InstallNeedsHubURLAndExecutable) {
  cfg_.HubURL.clear();
  auto r = run({"install"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "CALVEX_HUB_URL is required to install the service (enroll and configure first)");
  cfg_.HubURL = "wss://h";
  deps_.executable.reset();
  r = run({"install"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot find executable path");
  EXPECT_TRUE(manager_.calls.empty());
}

TEST_F(RunServiceTest, EachWordItsActionAndMessage) {
  manager_.status = ServiceStatus{.installed = true, .running = true, .pid = 7, .unitPath = "/u"};
  for (const char* w : {"uninstall", "start", "stop", "status"}) ASSERT_TRUE(run({w})) << w;
  EXPECT_THAT(manager_.calls, ElementsAre("uninstall", "start", "stop", "query"));
  EXPECT_EQ(output(), "service uninstalled\nservice started\nservice stopped\n" + statusJSON(manager_.status));
}

TEST_F(RunServiceTest, ManagerErrorsPassUnchangedAndPrintNothing) {
  manager_.result = fail(Error("launchctl kickstart: exit status 1"));
  for (const char* w : {"install", "uninstall", "start", "stop", "status"}) {
    auto r = run({w});
    ASSERT_FALSE(r) << w;
    EXPECT_EQ(r.error().message(), "launchctl kickstart: exit status 1") << w;
  }
  EXPECT_EQ(output(), "");
}

#if defined(__linux__)
// The command as the agent runs it: this process's own path, environment and
// default manager (systemd here), against the fake systemctl.
class ThisProcessTest : public testing::FakeToolTest {
 protected:
  ThisProcessTest()
      : FakeToolTest({"FAKE_SYSTEMCTL_STATE", "FAKE_SYSTEMCTL_UNIT_DIR", "CALVEX_ENROLLMENT_TOKEN",
                      "CALVEX_LOG_LEVEL", "CALVEX_MANAGED"}) {}
  void SetUp() override {
    FakeToolTest::SetUp();
    for (const char* k : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(k);
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    set("HOME", dir_.path + "/home");
    set("XDG_CONFIG_HOME", dir_.path + "/xdg");
    set("FAKE_SYSTEMCTL_STATE", dir_.path + "/state");
    set("FAKE_SYSTEMCTL_UNIT_DIR", dir_.path + "/xdg/systemd/user");
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    FakeToolTest::TearDown();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ThisProcessTest, InstallStatusUninstall) {
  set("CALVEX_ENROLLMENT_TOKEN", "tok-do-not-store");
  set("CALVEX_LOG_LEVEL", "debug");
  set("CALVEX_MANAGED", "shell");
  config::Config cfg;
  cfg.HubURL = "wss://hub.example";
  cfg.DataDir = dir_.path + "/data";
  std::FILE* out = std::tmpfile();

  ASSERT_TRUE(runService({"install"}, cfg, out));
  std::string unit = readFile(dir_.path + "/xdg/systemd/user/ai.calvex.agent.service").value_or("");
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_THAT(*exe, HasSubstr("calvex_service_test"));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + *exe + "\" \"run\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nWorkingDirectory=" + cfg.DataDir + "\n"));
  EXPECT_THAT(unit, HasSubstr("\nEnvironment=\"CALVEX_LOG_LEVEL=debug\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nEnvironment=\"CALVEX_DATA_DIR=" + cfg.DataDir + "\"\n"));
  EXPECT_THAT(unit, Not(HasSubstr("tok-do-not-store")));
  EXPECT_THAT(unit, Not(HasSubstr("CALVEX_MANAGED")));

  ASSERT_TRUE(runService({"status"}, cfg, out));
  ASSERT_TRUE(runService({"uninstall"}, cfg, out));
  std::rewind(out);
  char buf[4096];
  std::string text(buf, std::fread(buf, 1, sizeof buf, out));
  std::fclose(out);
  EXPECT_EQ(text, "service installed and started\n" +
                      statusJSON(ServiceStatus{.installed = true,
                                               .running = true,
                                               .pid = 4343,
                                               .unitPath = dir_.path + "/xdg/systemd/user/ai.calvex.agent.service"}) +
                      "service uninstalled\n");
}
#endif

}  // namespace
}  // namespace calvex::service
