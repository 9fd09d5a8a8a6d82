/*
 * Tests the service command's parts: environment collection and secret filtering, program and
 * bundle choice, the recorded llama-server path, and status JSON. It also checks runService's
 * dispatch against a RecordingManager that logs each call and returns a preset result. On Linux,
 * ThisProcessTest runs the whole command with this process's executable and the default systemd
 * manager against fake tools. HOME, XDG_CONFIG_HOME and the fake tools' state all point into a
 * temporary directory and are restored afterward.
 */
#include "services/agent/internal/service/service.h"

#include <pwd.h>
#include <unistd.h>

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
  // Each case runs with the data directory "/cfg/data". A case expects that directory unless it
  // copies its own CALVEX_DATA_DIR.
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
  // std::map equality, so the order of the wanted pairs does not matter.
  for (const auto& c : cases) {
    EXPECT_EQ(CollectEnv(c.environ, "/cfg/data", c.bundled), c.want) << c.name;
  }
}

TEST(CollectEnv, SecretNames) {
  // These cover each matching route: mixed case via upper-casing ("Enrollment_Token"), a plural
  // ("HUB_TOKENS"), a two-word key inside a longer name ("S3_ACCESS_KEY_ID"), and short forms such
  // as "PASSWD" and "CRED".
  for (const char* n : {"CALVEX_ENROLLMENT_TOKEN", "CALVEX_TOKEN", "CALVEX_HUB_TOKENS", "CALVEX_SECRET",
                        "CALVEX_PROXY_PASSWORD", "CALVEX_DB_PASSWD", "CALVEX_KEY_PASSPHRASE",
                        "CALVEX_CREDENTIALS", "CALVEX_HUB_CRED", "CALVEX_API_KEY", "CALVEX_PRIVATE_KEY",
                        "CALVEX_S3_ACCESS_KEY_ID", "CALVEX_Enrollment_Token"}) {
    EXPECT_TRUE(isSecretEnvName(n)) << n;
  }
  // Words that merely begin with a secret word ("TOKENIZER", "KEYBOARD") and "PUBKEY", which
  // contains no listed pair, are not secrets.
  for (const char* n : {"CALVEX_UPDATE_PUBKEY", "CALVEX_HUB_URL", "CALVEX_DATA_DIR", "CALVEX_TOKENIZER",
                        "CALVEX_KEYBOARD", "CALVEX_ENGINE_SANDBOX", "CALVEX_MAX_PARALLEL"}) {
    EXPECT_FALSE(isSecretEnvName(n)) << n;
  }
}

TEST(Program, LauncherBesideAStandAloneAgent) {
  TempDir dir;
  std::string agent = dir.str() + "/calvex-darwin-arm64";
  std::string launcher = dir.str() + "/calvex-launcher-darwin-arm64";
  ASSERT_TRUE(writeFileAtomic(agent, "", 0755));
  // With the launcher file absent, the agent itself is the program.
  EXPECT_EQ(programPath(agent, false), agent);  // no launcher yet
  ASSERT_TRUE(writeFileAtomic(launcher, "", 0755));
  EXPECT_EQ(programPath(agent, false), launcher);
  EXPECT_EQ(programPath(agent, true), agent);  // the bundle always runs the agent
  // Only the first "calvex" of the file name is replaced; the directory is kept.
  std::string twice = dir.str() + "/calvex-calvex";
  ASSERT_TRUE(writeFileAtomic(dir.str() + "/calvex-launcher-calvex", "", 0755));
  // Only the first "calvex" in "calvex-calvex" is replaced.
  EXPECT_EQ(programPath(twice, false), dir.str() + "/calvex-launcher-calvex");
  // A name without "calvex" is returned unchanged.
  EXPECT_EQ(programPath(dir.str() + "/agent", false), dir.str() + "/agent");
}

TEST(Program, BundledOnlyInARealMacOSBundle) {
  TempDir dir;
  std::string inside = dir.str() + "/Calvex.app/Contents/Resources/calvex";
  std::filesystem::create_directories(dir.str() + "/Calvex.app/Contents/Resources");
  ASSERT_TRUE(writeFileAtomic(inside, "", 0755));
  std::string link = dir.str() + "/calvex";
  // A link outside the bundle: realpath resolves it to the path inside, so it counts on macOS.
  std::filesystem::create_symlink(inside, link);
  const std::string alone = dir.str() + "/agent";

  struct Case {
    const char* name;
    std::string managed;
    std::optional<std::string> exe;
    bool macOS;  // bundled on macOS
  } cases[] = {
      {"managed by the app", "app", alone, true},
      {"the path cannot be told", "", std::nullopt, true},
      {"inside an app bundle", "", inside, true},
      {"resolved through the link", "", link, true},
      {"unresolved path used", "", "/missing/X.app/Contents/MacOS/calvex", true},
      {"stand-alone", "", alone, false},
      {"managed by something else", "App", alone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isBundledOn(BundleHost::kMacOS, c.managed, c.exe), c.macOS) << c.name;
    // Elsewhere there is no app bundle: the tray app's CALVEX_MANAGED=app
    // does not make one.
    EXPECT_FALSE(isBundledOn(BundleHost::kOther, c.managed, c.exe)) << c.name;
  }
}

// Where the owner's shell finds llama-server and the service would not, the
// job records the path; where the agent finds it anyway, it does not.
TEST(Program, ServerProgramFoundOutsideTheServicePathIsRecorded) {
  TempDir dir;
  const std::string d = dir.str();
  // The mode parameter lets the "noexec" program be written as 0644, so findProgram must skip it.
  auto program = [&](const std::string& path, mode_t mode = 0755) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(writeFileAtomic(path, "#!/bin/sh\n", mode));
  };
  program(d + "/home/.local/bin/llama-server");
  program(d + "/usr/bin/llama-server");
  program(d + "/agent/calvex-agent");
  program(d + "/opt/bin/calvex-agent");
  program(d + "/opt/bin/llama-server");
  program(d + "/data/engine/current/llama-server");
  program(d + "/noexec/llama-server", 0644);
  program(d + "/cwd/rel/llama-server");

  // "named" makes the job's environment already carry CALVEX_LLAMA_SERVER_BIN, which stops the
  // search before any lookup.
  const std::map<std::string, std::string> none, named{{"CALVEX_LLAMA_SERVER_BIN", "/x/llama-server"}};
  struct Case {
    const char* name;
    const std::map<std::string, std::string>* env;
    std::string shellPath, exe, dataDir;
    std::optional<std::string> want;
  } cases[] = {
      {"in ~/.local/bin only", &none, d + "/home/.local/bin:" + d + "/none", d + "/agent/calvex-agent", "",
       d + "/home/.local/bin/llama-server"},
      {"the shell's comes before the service's own", &none, d + "/home/.local/bin:" + d + "/usr/bin",
       d + "/agent/calvex-agent", "", d + "/home/.local/bin/llama-server"},
      {"the service finds the same file", &none, d + "//usr/bin/", d + "/agent/calvex-agent", "", std::nullopt},
      {"named already", &named, d + "/home/.local/bin", d + "/agent/calvex-agent", "", std::nullopt},
      {"beside the agent", &none, d + "/home/.local/bin", d + "/opt/bin/calvex-agent", "", std::nullopt},
      {"provisioned", &none, d + "/home/.local/bin", d + "/agent/calvex-agent", d + "/data", std::nullopt},
      {"not on the shell's path", &none, d + "/none", d + "/agent/calvex-agent", "", std::nullopt},
      {"not executable", &none, d + "/noexec", d + "/agent/calvex-agent", "", std::nullopt},
      {"a relative entry, from the working directory", &none, "rel", d + "/agent/calvex-agent", "",
       d + "/cwd/rel/llama-server"},
  };
  // Every case uses the same working directory and the same service path, the fake /usr/bin and
  // /bin.
  for (const auto& c : cases) {
    // The service's own path: the fake /usr/bin.
    EXPECT_EQ(serverProgramToRecord({.jobEnv = c.env,
                                     .shellPath = c.shellPath,
                                     .servicePath = d + "/usr/bin:" + d + "/bin",
                                     .exe = c.exe,
                                     .dataDir = c.dataDir,
                                     .workingDir = d + "/cwd"}),
              c.want)
        << c.name;
  }
}

TEST(Program, BundledInsideALinuxBundle) {
  TempDir dir;
  // <root>/bin/calvex beside <root>/calvex-bundle.json, reached directly or
  // through a link on the owner's PATH; a launcher beside it is not used.
  std::string root = dir.str() + "/opt/calvex";
  std::string agent = root + "/bin/calvex";
  std::filesystem::create_directories(root + "/bin");
  ASSERT_TRUE(writeFileAtomic(agent, "", 0755));
  ASSERT_TRUE(writeFileAtomic(root + "/bin/calvex-launcher", "", 0755));
  std::string link = dir.str() + "/calvex";
  std::filesystem::create_symlink(agent, link);
  // Without calvex-bundle.json at the root, the install directory is not a bundle.
  EXPECT_FALSE(isBundled("", agent));  // no manifest yet: a plain install directory
  ASSERT_TRUE(writeFileAtomic(root + "/calvex-bundle.json", "{}", 0644));
  EXPECT_TRUE(isBundled("", agent));
  // The link is resolved before the bundle root is looked for, so it counts too.
  EXPECT_TRUE(isBundled("", link));
  // When bundled, the calvex-launcher beside the agent is ignored.
  EXPECT_EQ(programPath(agent, isBundled("", agent)), agent);
  // A manifest beside a directory that is not "bin" is no bundle.
  std::filesystem::create_directories(root + "/libexec");
  ASSERT_TRUE(writeFileAtomic(root + "/libexec/calvex", "", 0755));
  // The manifest exists, but the agent is under libexec rather than bin, so this is no bundle.
  EXPECT_FALSE(isBundled("", root + "/libexec/calvex"));
}

TEST(StatusJSON, OmitsZeroAndEmptyFields) {
  EXPECT_EQ(statusJSON(ServiceStatus{.installed = true, .running = true, .pid = 4242,
                                     .unitPath = "/h/\"q\"<&>.plist", .detail = ""}),
            "{\n  \"installed\": true,\n  \"running\": true,\n  \"pid\": 4242,\n"
            "  \"unit_path\": \"/h/\\\"q\\\"\\u003c\\u0026\\u003e.plist\"\n}\n");
  // running false and pid 0 leave out "pid"; notRunningDetail(-1) gives the detail text.
  EXPECT_EQ(statusJSON(ServiceStatus{.installed = true, .unitPath = "/u",
                                     .detail = notRunningDetail(-1)}),
            "{\n  \"installed\": true,\n  \"running\": false,\n  \"unit_path\": \"/u\",\n"
            "  \"detail\": \"not running (last exit status -1)\"\n}\n");
  // A default status prints only the two boolean fields.
  EXPECT_EQ(statusJSON(ServiceStatus{}), "{\n  \"installed\": false,\n  \"running\": false\n}\n");
}

// Records what the command asks of its manager.
class RecordingManager final : public Manager {
 public:
  // Keeps a copy of the last spec so tests can inspect the program, arguments and environment.
  Status install(const Context&, const JobSpec& spec) override {
    calls.push_back("install");
    installed = spec;
    return result;
  }
  Status uninstall(const Context&) override { return record("uninstall"); }
  Status start(const Context&) override { return record("start"); }
  Status stop(const Context&) override { return record("stop"); }
  // One shared result drives failure for all five words; query returns status only when result is
  // ok.
  Result<ServiceStatus> query(const Context&) override {
    calls.push_back("query");
    if (!result) return fail(result.error());
    return status;
  }
  std::string defaultSearchPath() const override { return searchPath; }
  std::string installNote(const Context&) override { return note; }

  std::vector<std::string> calls;
  std::string searchPath = "/usr/bin:/bin";
  std::string note;
  std::optional<JobSpec> installed;
  // Defaults to success; a test sets a failure to make every call fail.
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
  // environ holds an enrollment token, which must be dropped as a secret, and TERM, which is
  // dropped as a non-CALVEX_ entry.
  void SetUp() override {
    cfg_.HubURL = "wss://hub.example";
    cfg_.DataDir = "/data";
    deps_.manager = &manager_;
    // No launcher exists beside this path, so the job's program stays the agent.
    deps_.executable = "/opt/calvex/calvex";
    deps_.environ = {"CALVEX_HUB_URL=wss://hub.example", "CALVEX_ENROLLMENT_TOKEN=tok", "TERM=x"};
    deps_.out = out_;
  }
  // Closes the tmpfile created with the fixture; the file is removed when closed.
  void TearDown() override { std::fclose(out_); }
  Status run(std::vector<std::string> args) { return runService(Context(), args, cfg_, deps_); }
  // Flushes and rewinds first, so the text holds everything written since the fixture began.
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
  // Only args[0] counts: "--data-dir" first is unknown even with "install" after it, and an empty
  // word is unknown too.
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
  // Words after "install" are ignored.
  ASSERT_TRUE(run({"install", "--data-dir", "/data"}));
  EXPECT_EQ(output(), "service installed and started\n");
  ASSERT_TRUE(manager_.installed);
  EXPECT_EQ(manager_.installed->program, "/opt/calvex/calvex");
  EXPECT_THAT(manager_.installed->args, ElementsAre("run"));
  // The token and TERM are gone, and CALVEX_DATA_DIR comes from the configuration. No server path
  // is recorded because environ has no PATH.
  EXPECT_EQ(manager_.installed->env, (Env{{"CALVEX_HUB_URL", "wss://hub.example"}, {"CALVEX_DATA_DIR", "/data"}}));
  EXPECT_EQ(manager_.installed->workingDir, "/data");

  // macOS with CALVEX_MANAGED=app counts as bundled, so the job gets CALVEX_MANAGED=app.
  deps_.managedEnv = "app";
  deps_.host = BundleHost::kMacOS;
  ASSERT_TRUE(run({"install"}));
  EXPECT_EQ(manager_.installed->env.at("CALVEX_MANAGED"), "app");
  // A tray app on Linux starts its agent with CALVEX_MANAGED=app too; the
  // service it installs is a stand-alone agent all the same.
  deps_.host = BundleHost::kOther;
  ASSERT_TRUE(run({"install"}));
  EXPECT_FALSE(manager_.installed->env.contains("CALVEX_MANAGED"));
}

TEST_F(RunServiceTest, InstallRecordsTheServerProgramTheServiceWouldNotFind) {
  TempDir dir;
  std::filesystem::create_directories(dir.str() + "/local/bin");
  ASSERT_TRUE(writeFileAtomic(dir.str() + "/local/bin/llama-server", "", 0755));
  // The local bin lies on the shell's PATH but not on the manager's default "/usr/bin:/bin", so
  // its path is recorded.
  deps_.environ.push_back("PATH=" + dir.str() + "/local/bin:/usr/bin:/bin");
  ASSERT_TRUE(run({"install"}));
  EXPECT_EQ(manager_.installed->env.at("CALVEX_LLAMA_SERVER_BIN"), dir.str() + "/local/bin/llama-server");

  // Where the manager's own path reaches it, nothing is recorded.
  manager_.searchPath = dir.str() + "/local/bin";
  ASSERT_TRUE(run({"install"}));
  EXPECT_FALSE(manager_.installed->env.contains("CALVEX_LLAMA_SERVER_BIN"));
}

TEST_F(RunServiceTest, InstallNoteFollowsTheMessage) {
  // The note is printed verbatim right after the install message.
  manager_.note = "lingering is off\n";
  ASSERT_TRUE(run({"install"}));
  EXPECT_EQ(output(), "service installed and started\nlingering is off\n");
}

TEST_F(RunServiceTest, InstallNeedsHubURLAndExecutable) {
  // With both the hub URL and the executable missing, the hub URL error comes first; the
  // executable is checked only once the hub URL is set.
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
  // Neither failure reaches the manager.
  EXPECT_TRUE(manager_.calls.empty());
}

TEST_F(RunServiceTest, EachWordItsActionAndMessage) {
  manager_.status = ServiceStatus{.installed = true, .running = true, .pid = 7, .unitPath = "/u"};
  // Each word is a separate run; its messages accumulate in the fixture's one output file.
  for (const char* w : {"uninstall", "start", "stop", "status"}) ASSERT_TRUE(run({w})) << w;
  EXPECT_THAT(manager_.calls, ElementsAre("uninstall", "start", "stop", "query"));
  EXPECT_EQ(output(), "service uninstalled\nservice started\nservice stopped\n" + statusJSON(manager_.status));
}

TEST_F(RunServiceTest, ManagerErrorsPassUnchangedAndPrintNothing) {
  // install fails from Manager::install; status fails through query's check of the same result.
  manager_.result = fail(Error("launchctl kickstart: exit status 1"));
  for (const char* w : {"install", "uninstall", "start", "stop", "status"}) {
    auto r = run({w});
    ASSERT_FALSE(r) << w;
    EXPECT_EQ(r.error().message(), "launchctl kickstart: exit status 1") << w;
  }
  // A failing word prints nothing, not even the message.
  EXPECT_EQ(output(), "");
}

#if defined(__linux__)
// The command as the agent runs it: this process's own path, environment and
// default manager (systemd here), against the fake systemctl.
class ThisProcessTest : public testing::FakeToolTest {
 protected:
  ThisProcessTest()
      : FakeToolTest({"FAKE_SYSTEMCTL_STATE", "FAKE_SYSTEMCTL_UNIT_DIR", "FAKE_LOGINCTL_DIR",
                      "CALVEX_ENROLLMENT_TOKEN", "CALVEX_LOG_LEVEL", "CALVEX_MANAGED"}) {}
  // HOME and XDG_CONFIG_HOME are saved before being pointed into the temporary directory. TearDown
  // restores them, unsetting any that were unset.
  void SetUp() override {
    FakeToolTest::SetUp();
    for (const char* k : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(k);
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    set("HOME", dir_.str() + "/home");
    set("XDG_CONFIG_HOME", dir_.str() + "/xdg");
    set("FAKE_SYSTEMCTL_STATE", dir_.str() + "/state");
    set("FAKE_SYSTEMCTL_UNIT_DIR", dir_.str() + "/xdg/systemd/user");
    set("FAKE_LOGINCTL_DIR", dir_.str() + "/logind");
    // Lingering defaults to on, so an install prints no note unless a test turns it off.
    linger("yes");
  }
  // What logind says of this user's lingering.
  void linger(const std::string& value) {
    // The fake loginctl's answer for this uid is read from logind/user-<uid>.
    ASSERT_TRUE(makeDirs(dir_.str() + "/logind", 0755));
    ASSERT_TRUE(writeFileAtomic(fmt::format("{}/logind/user-{}", dir_.str(), ::getuid()),
                                "Name=owner\nLinger=" + value + "\n", 0644));
  }
  // Runs `service <word>` and returns what it printed.
  // The configuration's environment is the test process's as set up here.
  std::string service(const std::string& word, config::Config cfg) {
    // The environment is taken after the set() calls, so the command sees them.
    cfg.Env = process::testing::currentEnvironment();
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(runService({word}, cfg, out)) << word;
    std::rewind(out);
    char buf[4096];
    // Reads at most 4096 bytes, enough for one word's output.
    std::string text(buf, std::fread(buf, 1, sizeof buf, out));
    std::fclose(out);
    return text;
  }
  // The unit lives under XDG_CONFIG_HOME/systemd/user and is named after kLabel; "" when absent.
  std::string unit() { return readFile(dir_.str() + "/xdg/systemd/user/ai.calvex.agent.service").value_or(""); }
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
  cfg.DataDir = dir_.str() + "/data";
  cfg.Env = process::testing::currentEnvironment();
  std::FILE* out = std::tmpfile();

  ASSERT_TRUE(runService({"install"}, cfg, out));
  std::string unit = readFile(dir_.str() + "/xdg/systemd/user/ai.calvex.agent.service").value_or("");
  // The executable is this test binary itself, so the unit must run it with "run".
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_THAT(*exe, HasSubstr("calvex_service_test"));
  // No launcher lies beside the test binary, so ExecStart names the binary itself.
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + *exe + "\" \"run\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nWorkingDirectory=" + cfg.DataDir + "\n"));
  EXPECT_THAT(unit, HasSubstr("\nEnvironment=\"CALVEX_LOG_LEVEL=debug\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nEnvironment=\"CALVEX_DATA_DIR=" + cfg.DataDir + "\"\n"));
  // The token is filtered as a secret. CALVEX_MANAGED=shell is never copied, and a non-bundled
  // install adds no value of its own.
  EXPECT_THAT(unit, Not(HasSubstr("tok-do-not-store")));
  EXPECT_THAT(unit, Not(HasSubstr("CALVEX_MANAGED")));

  ASSERT_TRUE(runService({"status"}, cfg, out));
  ASSERT_TRUE(runService({"uninstall"}, cfg, out));
  std::rewind(out);
  char buf[4096];
  std::string text(buf, std::fread(buf, 1, sizeof buf, out));
  std::fclose(out);
  // 4343 is the pid the fake systemctl reports for the running unit.
  EXPECT_EQ(text, "service installed and started\n" +
                      statusJSON(ServiceStatus{.installed = true,
                                               .running = true,
                                               .pid = 4343,
                                               .unitPath = dir_.str() + "/xdg/systemd/user/ai.calvex.agent.service"}) +
                      "service uninstalled\n");
}

// The tray app starts every agent with CALVEX_MANAGED=app; on Linux that
// does not make the service a bundled one.
TEST_F(ThisProcessTest, TrayInstalledUnitIsAStandAloneAgent) {
  set("CALVEX_MANAGED", "app");
  config::Config cfg;
  cfg.HubURL = "wss://hub.example";
  cfg.DataDir = dir_.str() + "/data";
  service("install", cfg);
  // The unit exists and carries the data directory, yet has no CALVEX_MANAGED: on Linux the tray's
  // "app" value does not make a bundle.
  EXPECT_THAT(unit(), HasSubstr("\nEnvironment=\"CALVEX_DATA_DIR="));
  EXPECT_THAT(unit(), Not(HasSubstr("CALVEX_MANAGED")));
}

// Without lingering the service lives only as long as the owner's login:
// install says so and names the command, instead of the bare success.
TEST_F(ThisProcessTest, InstallWithoutLingeringSaysWhatToRun) {
  config::Config cfg;
  cfg.HubURL = "wss://hub.example";
  cfg.DataDir = dir_.str() + "/data";
  // The note names the account, so the expected text uses this process's user name.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw);
  const std::string user = pw->pw_name;

  // With lingering off, install appends the explanation and the enable-linger command.
  linger("no");
  EXPECT_EQ(service("install", cfg),
            "service installed and started\n"
            "lingering is off for " + user + ": systemd stops the agent when your last session ends, and starts "
            "it again only at your next login, not at boot.\n"
            "To keep the node running after you log out and start it at boot, run once:\n"
            "  loginctl enable-linger " + user + "\n");
  linger("yes");
  // Back on, a second install over the first prints only the success line.
  EXPECT_EQ(service("install", cfg), "service installed and started\n");
}
#endif

}  // namespace
}  // namespace calvex::service
