/*
 * Tests the engine provisioner against a local release host, a fake clock and a command runner
 * that finds no NVIDIA tools. Each test starts from options(), which points the key, manifest URL,
 * engine and temp directories, status callback and logger at the fixture's own objects. StatusLog
 * keeps every status the task reports, so a test can block until one matches, such as Done. With
 * the fake clock, each backoff pause can be seen through waitForSleeps, checked, and then released
 * with advance. The tests cover the backoff sequence, ending early when a server exists, settings
 * reported once, the manifest URL taken from the hub, and cleanup of a partial download.
 */
#include "services/agent/internal/runtime/provision/task.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>

#include "packages/core/clock_testing.h"
#include "packages/core/files.h"
#include "packages/crypto/random.h"
#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/runtime/provision/provision_testing.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// Every status the task reported, for waiting on one.
class StatusLog {
 public:
  std::function<void(const EngineProvisionStatus&)> callback() {
    // The lambda captures this, so the StatusLog must outlive any provisioner that calls it. Each
    // status is appended under the lock, and waiters are woken after the lock is released.
    return [this](const EngineProvisionStatus& s) {
      {
        std::lock_guard lk(mu_);
        all_.push_back(s);
      }
      cv_.notify_all();
    };
  }
  // True once a status matching pred was reported (bounded, in case the
  // task never gets there).
  bool waitFor(const std::function<bool(const EngineProvisionStatus&)>& pred) {
    std::unique_lock lk(mu_);
    // The predicate runs over the whole history, not just the newest status, so a status reported
    // before waitFor was called still counts. After 60 s of real time it gives up and returns
    // false.
    return cv_.wait_for(lk, 60s, [&] { return std::any_of(all_.begin(), all_.end(), pred); });
  }
  std::vector<EngineProvisionStatus> all() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EngineProvisionStatus> all_;
};

// Answers every nvidia-smi query as a machine without NVIDIA's tools.
struct NoGPU final : process::CommandRunner {
  // Every command fails with program-not-found, so the accelerator query behaves as on a host with
  // no NVIDIA tools.
  Result<process::CommandOutput> run(const Context&, const process::Command&) override {
    return fail(Error(process::kErrProgramNotFound));
  }
};

class Task : public ::testing::Test {
 protected:
  ReleaseKey key;
  ReleaseHost host;
  ScratchDir scratch;
  FakeClock clock;
  NoGPU noGPU;
  http::Client client{engineHTTPOptions()};
  std::shared_ptr<telemetry::LogLines> sink = std::make_shared<telemetry::LogLines>();
  StatusLog statuses;
  std::string engineDir = scratch.path + "/engine";
  std::string tempDir = scratch.path + "/tmp";

  // The provisioner's sweep and downloads use tempDir, so it must exist before any test starts a
  // task.
  void SetUp() override { fs::create_directories(tempDir); }

  void publish(const std::string& version, const std::string& manifestPath = "/m.json") {
    std::string bundle = engineBundle(version);
    host.put("/bundle.tar.gz", bundle);
    // The manifest is signed with the fixture's key and names the bundle's URL and SHA-256, so the
    // provisioner accepts the bundle. The last field is left empty.
    host.put(manifestPath, json::encode(key.sign({version, "linux", "amd64", host.url("/bundle.tar.gz"),
                                                   crypto::sha256Hex(bundle), ""})));
  }
  EngineProvisionerOptions options() {
    EngineProvisionerOptions o;
    o.publicKey = key.publicKey();
    o.manifestURL = host.url("/m.json");
    // manifestURL is set, so the hub URL is not used to find the manifest. It only has to be well
    // formed, and the reserved .invalid domain never resolves.
    o.hubURL = "wss://hub.invalid";
    o.engineDir = engineDir;
    o.tempDir = tempDir;
    o.host = {"linux", "amd64"};
    o.onStatus = statuses.callback();
    o.http = &client;
    o.runner = &noGPU;
    o.clock = &clock;
    // Log lines go to sink and are stamped with the fake clock, so tests can count them by
    // substring.
    o.log = telemetry::newLoggerTo("debug", {sink}, clock);
    return o;
  }
  static bool done(const EngineProvisionStatus& s) { return s.Done; }
};

// Each manifest fetch gets a 500 until the eighth pause. A pause doubles while it is below 30
// minutes: 960 s doubles to 1920 s, and 1920 s is not below 1800 s, so it repeats. That makes 8
// failures followed by one successful ninth fetch.
TEST_F(Task, BacksOffUpTo1920SecondsAndInstallsOnceTheHostServes) {
  host.put("/m.json", "busy\n", 500);
  EngineProvisioner p(options());
  p.start();
  const std::vector<Duration> want = {60s, 120s, 240s, 480s, 960s, 1920s, 1920s, 1920s};
  for (size_t i = 0; i < want.size(); ++i) {
    // Waiting for i + 1 recorded sleeps means attempt i + 1 has failed and its pause has begun.
    ASSERT_TRUE(clock.waitForSleeps(Context(), i + 1));
    EXPECT_EQ(clock.sleeps().at(i), want[i]) << "pause " << i;
    EXPECT_EQ(p.status().LastError, "engine provision: manifest: status 500");
    // Publishing before the last pause is released lets the ninth attempt find a valid manifest.
    if (i + 1 == want.size()) publish("1.0.0");
    clock.advance(want[i]);
  }
  ASSERT_TRUE(statuses.waitFor(done));
  EngineProvisionStatus finished;
  finished.Done = true;
  // After success, only Done remains set: Phase, the MB counts and LastError are all cleared.
  EXPECT_EQ(p.status(), finished);
  EXPECT_EQ(host.hits("/m.json"), 9);
  EXPECT_EQ(readFile(engineDir + "/current/llama-server").value_or(""), "#!/bin/sh\necho 1.0.0\n");

  EXPECT_EQ(sink->count(std::string(kMsgProvisionRetry)), 8u);
  // The backoff is logged in nanoseconds: 1920 s is 1920000000000. The sixth, seventh and eighth
  // failures each log that pause, which gives 3.
  EXPECT_EQ(sink->count(R"("err":"engine provision: manifest: status 500","backoff":1920000000000)"), 3u);
  EXPECT_EQ(sink->count(R"("msg":"engine provisioned","bin":")" + engineDir + "/"), 1u);
  // Heartbeats saw the phases of the successful attempt.
  auto seen = statuses.all();
  for (const char* phase : {kProvisionDownloading, kProvisionInstalling}) {
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.Phase == phase; })) << phase;
  }
}

// Forking a child and reaping it yields a pid that is known to be dead. A temp file named with
// that pid therefore looks like a leftover from an interrupted install, and the sweep removes it.
TEST_F(Task, EndsWhenAServerIsThereWithoutFetching) {
  // It sweeps first all the same.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::string leftover = fmt::format("{}/calvex-engine-{}-AbCdEf.tar.gz", tempDir, dead);
  ASSERT_TRUE(writeFileAtomic(leftover, "half a bundle", 0644));

  auto o = options();
  o.haveServer = [] { return true; };
  {
    EngineProvisioner p(o);
    p.start();
    // The inner scope destroys the provisioner before the checks below run, so the task has ended
    // by then.
    ASSERT_TRUE(statuses.waitFor(done));
  }
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(sink->count(std::string(kMsgProvisionSwept)), 1u);
  EXPECT_EQ(sink->count(std::string(kMsgProvisioning)), 0u);
  EXPECT_EQ(host.hits("/m.json"), 0);

  // One that turns up between two attempts (the owner installed it) ends
  // the retries.
  std::atomic<bool> installed{false};
  // haveServer returns false at start and after the first failure, until installed flips.
  o.haveServer = [&] { return installed.load(); };
  host.put("/m.json", "busy\n", 500);
  EngineProvisioner p(o);
  p.start();
  ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
  // installed is set while the first pause is still held, so the next check finds a server and the
  // task ends after a single manifest fetch.
  installed = true;
  clock.advance(60s);
  ASSERT_TRUE(statuses.waitFor(done));
  EXPECT_EQ(host.hits("/m.json"), 1);
}

// Each case gives a setting the provisioner cannot use. The task must put the error in LastError,
// log kMsgProvisionOff once, never sleep and never fetch the manifest. The log count is taken
// relative to the count before the case, because the sink is shared.
TEST_F(Task, SettingsThatCannotWorkAreSaidOnce) {
  struct Case {
    const char* what;
    std::function<void(EngineProvisionerOptions&)> change;
    const char* err;
  } cases[] = {
      {"no key", [](auto& o) { o.publicKey.clear(); }, "engine provision: no release public key configured"},
      {"malformed key", [](auto& o) { o.publicKey = "AAAA"; }, "engine provision: invalid release public key"},
      {"hub url", [](auto& o) { o.manifestURL.clear(), o.hubURL = "ftp://hub"; },
       R"(engine provision: manifest url: unsupported hub url scheme \"ftp\")"},
  };
  // A valid manifest is published, so the zero hit count shows the task stopped before fetching,
  // not that the fetch failed.
  publish("1.0.0");
  for (auto& c : cases) {
    auto lines = sink->count(std::string(kMsgProvisionOff));
    auto o = options();
    c.change(o);
    StatusLog mine;
    o.onStatus = mine.callback();
    {
      EngineProvisioner p(o);
      p.start();
      ASSERT_TRUE(mine.waitFor([](const auto& s) { return !s.LastError.empty(); })) << c.what;
    }
    EXPECT_EQ(sink->count(std::string(kMsgProvisionOff)), lines + 1) << c.what;
    EXPECT_EQ(sink->count(std::string(R"("err":")") + c.err + "\""), 1u) << c.what;
    // The fixture's clock is shared by all cases, so an empty sleep list covers every case run so
    // far.
    EXPECT_TRUE(clock.sleeps().empty()) << c.what;  // no retries
    EXPECT_EQ(host.hits("/m.json"), 0) << c.what;
  }
}

// With manifestURL empty, the manifest is looked up at the hub's origin under
// /dl/llama-server-linux-amd64-cpu.json. The path /control/v1/connect is dropped. The logged
// manifest URL shows which URL was used.
TEST_F(Task, DefaultsToTheHubsOwnOrigin) {
  publish("1.0.0", "/dl/llama-server-linux-amd64-cpu.json");
  auto o = options();
  o.manifestURL.clear();
  o.hubURL = host.url("/control/v1/connect");
  EngineProvisioner p(o);
  p.start();
  ASSERT_TRUE(statuses.waitFor(done));
  EXPECT_EQ(sink->count(R"("manifest":")" + host.url("/dl/llama-server-linux-amd64-cpu.json") + "\""), 1u);
}

// The stalling host promises 4 MiB but sends only 1 MiB and then hangs, so the download stays in
// progress. Once DoneMB reaches 1, the partial file exists. Destroying the provisioner must cancel
// the attempt and leave tempDir empty.
TEST_F(Task, GoingAwayMidDownloadRemovesThePartialFile) {
  // A host that sends a megabyte of a bigger bundle, then nothing.
  std::string bundle = *crypto::randomBytes(4 << 20);
  ht::TestServer* self = nullptr;
  ht::TestServer stalling([&](const auto& req, ht::tcp::socket& s) {
    if (req.target() == "/m.json") {
      ht::writeRaw(s, ht::answer(200, json::encode(key.sign({"1.0.0", "linux", "amd64", self->url("/b.tar.gz"),
                                                             crypto::sha256Hex(bundle), ""}))));
      return;
    }
    ht::writeRaw(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", bundle.size()));
    ht::writeRaw(s, std::string_view(bundle).substr(0, 1 << 20));
    self->hang();
  });
  self = &stalling;
  auto o = options();
  o.manifestURL = stalling.url("/m.json");
  auto p = std::make_unique<EngineProvisioner>(o);
  p->start();
  ASSERT_TRUE(statuses.waitFor([](const auto& s) { return s.Phase == kProvisionDownloading && s.DoneMB >= 1; }));
  // The only entry in tempDir is the in-progress download, and its name starts with
  // calvex-engine-.
  EXPECT_EQ(fs::directory_iterator(tempDir)->path().filename().string().rfind("calvex-engine-", 0), 0u);
  // reset runs the destructor, which cancels the attempt and waits for it to unwind before the
  // directory is checked.
  p.reset();
  EXPECT_EQ(fs::directory_iterator(tempDir), fs::directory_iterator());
}

}  // namespace
}  // namespace calvex::runtime
