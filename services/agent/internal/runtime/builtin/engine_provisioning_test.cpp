// The built-in engine on a node without llama-server: built as the agent
// builds it, it provisions the program from a loopback release host in the
// background, shows the download in Provisioning and a failure in
// provisioningError, and finds the program in "<data>/engine/current" once
// it is installed.
#include "services/agent/internal/runtime/builtin/engine_provisioning.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "packages/process/process_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/runtime/builtin/select.h"
#include "services/agent/internal/runtime/provision/engine_dir.h"
#include "services/agent/internal/runtime/provision/provision_testing.h"
#include "tests/fakes/llama_server.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
namespace ht = http::testing;
using namespace std::chrono_literals;
using testing::ReleaseKey;
using testing::ScratchDir;

// Serves a manifest at /m.json and a bundle at /bundle.tar.gz, counting the
// requests; while held, the bundle stops after its first half.
class HeldReleaseHost {
 public:
  // Swaps both bodies under the lock; each later request copies its body out under the same lock.
  void publish(std::string manifest, std::string bundle) {
    std::lock_guard lk(mu_);
    manifest_ = std::move(manifest);
    bundle_ = std::move(bundle);
  }
  // Any bundle response that reaches its halfway mark while this flag is set waits there until
  // release.
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    // Notifies after dropping the lock; every waiting bundle response re-checks held_ and sends
    // its second half.
    cv_.notify_all();
  }
  // The counters are atomic, so they are read without taking mu_.
  int bundleHits() const { return bundleHits_; }
  int manifestHits() const { return manifestHits_; }
  std::string url(std::string_view path) const { return srv_.url(path); }

 private:
  void serve(const std::string& target, ht::tcp::socket& s) {
    std::string body;
    {
      std::lock_guard lk(mu_);
      // Only the two known paths have bodies; anything else gets an empty body and a 404 below.
      body = target == "/m.json" ? manifest_ : target == "/bundle.tar.gz" ? bundle_ : "";
    }
    if (target == "/m.json") ++manifestHits_;
    // Every path but the bundle is answered whole in one write: the manifest with 200, all others
    // with 404.
    if (target != "/bundle.tar.gz") return ht::writeRaw(s, target == "/m.json" ? ht::answer(200, body) : ht::answer(404, ""));
    ++bundleHits_;
    // The header announces the full length, so while the second half is held back the client sees
    // a download still in progress rather than a finished short body.
    ht::writeRaw(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()));
    // Integer halves: for a 7-byte body the first write sends 3 bytes and the second 4.
    ht::writeRaw(s, body.substr(0, body.size() / 2));
    {
      std::unique_lock lk(mu_);
      // The wait releases mu_, so publish, hold and release stay callable while a response is
      // stalled.
      cv_.wait(lk, [&] { return !held_; });
    }
    ht::writeRaw(s, body.substr(body.size() / 2));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::string manifest_, bundle_;
  std::atomic<int> bundleHits_{0}, manifestHits_{0};
  // Declared last so the server, which calls serve, is built after the fields serve touches and
  // destroyed before them.
  ht::TestServer srv_{[this](const auto& req, ht::tcp::socket& s) { serve(std::string(req.target()), s); }};
};

// Bytes gzip cannot shrink, so the bundle is big enough for MB figures.
std::string noise(size_t n) {
  std::string out(n, '\0');
  // A 32-bit xorshift generator with a fixed seed, so every run produces the same bytes; each char
  // keeps only the low byte of the state.
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

bool eventually(const std::function<bool()>& pred) {
  // Polls every 10 ms for up to 30 s, then checks once more after the deadline so a predicate that
  // turns true on the last tick still passes.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The engine's own row in the progress list is keyed by the program name instead of a model ID;
// nullopt when it is absent.
std::optional<capability::ProvStatus> engineEntry(BuiltinEngine& e) {
  for (const auto& p : e.Provisioning()) {
    if (p.Model == kEngineProgram) return p;
  }
  return std::nullopt;
}

class EngineProvisioning : public ::testing::Test {
 public:
  ReleaseKey key;
  ScratchDir scratch;
  HeldReleaseHost host;
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("debug", {lines});
  config::Config cfg;

  void SetUp() override {
    cfg.Env = process::testing::currentEnvironment();
    // With a llama-server on the search path the engine would never provision, so these tests
    // would prove nothing.
    if (process::findProgram(kEngineProgram, cfg.Env.get("PATH"))) GTEST_SKIP() << "a llama-server is on PATH";
    cfg.DataDir = scratch.path + "/data";
    cfg.ModelsDir = cfg.DataDir + "/models";
    cfg.TempDir = scratch.path + "/tmp";
    fs::create_directories(cfg.ModelsDir);
    fs::create_directories(cfg.TempDir);
    cfg.EngineSandbox = false;
    cfg.HubURL = "ws://127.0.0.1:1";
    // The manifest comes from the held host and is checked against key's public half, so each test
    // controls both what is offered and whether it verifies.
    cfg.EngineManifestURL = host.url("/m.json");
    cfg.UpdatePubKey = key.publicKey();
  }

  // A bundle of 3 MB and a bit, signed with signer for os.
  void publish(const ReleaseKey& signer, const std::string& os) {
    // 3 << 20 is 3,145,728 bytes of noise gzip cannot shrink, plus a tiny script, which is why the
    // download shows as 3 MB.
    std::string bundle = archive::testing::TarGz()
                             .file("llama-server", "#!/bin/sh\n", 0755)
                             .file("lib/blob", noise(3 << 20))
                             .bytes();
    // The manifest carries the bundle's SHA-256 and is then signed by signer; any signer other
    // than key fails verification.
    update::Manifest m{"1.0.0", os, hostEnginePlatform().arch, host.url("/bundle.tar.gz"),
                       crypto::sha256Hex(bundle), ""};
    host.publish(json::encode(signer.sign(m)), bundle);
  }

  std::shared_ptr<BuiltinEngine> build(BuiltinOptions opts = {}) { return buildBuiltin(cfg, std::move(opts), log); }
};

TEST_F(EngineProvisioning, InstallsInTheBackgroundShowingTheDownload) {
  publish(key, hostEnginePlatform().os);
  // Held before the engine is built, so the download stalls halfway and its progress entry can be
  // observed.
  host.hold();
  auto engine = build();
  // Provisioning starts within build itself, before any bundle bytes arrive.
  ASSERT_TRUE(engine->provisioningEngine());

  ASSERT_TRUE(eventually([&] { return engineEntry(*engine).has_value(); }));
  auto entry = *engineEntry(*engine);
  EXPECT_EQ(entry.Phase, kProvisionDownloading);
  EXPECT_EQ(entry.TotalMB, 3);
  // Unhealthy while the program is still missing.
  EXPECT_FALSE(engine->Health(Context()));
  EXPECT_EQ(engine->provisioningError(), "");

  host.release();
  // After release the download completes, and health turns true once the engine finds the
  // installed program.
  ASSERT_TRUE(eventually([&] { return bool(engine->Health(Context())); }));
  EXPECT_EQ(engine->launcher().binPath(), cfg.DataDir + "/engine/current/llama-server");
  // The progress entry disappears once the install is done.
  EXPECT_TRUE(eventually([&] { return !engineEntry(*engine); }));
  EXPECT_EQ(engine->provisioningError(), "");
  EXPECT_TRUE(eventually([&] { return lines->count(R"("msg":"engine provisioned")") == 1; }));
  EXPECT_EQ(lines->count(R"("msg":"no llama-server found; provisioning the engine")"), 1u);
  // One bundle fetch in all: the first attempt succeeded and nothing was retried.
  EXPECT_EQ(host.bundleHits(), 1);
}

// A failed attempt leaves no entry in the progress list but says why; the
// bundle is never fetched for a manifest that does not verify, and an
// engine that goes away does not wait out the back-off.
TEST_F(EngineProvisioning, FailureIsShownWhileItRetries) {
  struct Case {
    std::string name;
    std::function<void(EngineProvisioning&)> setup;
    std::string error;
  } cases[] = {
      {"signed by another key", [](EngineProvisioning& t) { t.publish(ReleaseKey(), hostEnginePlatform().os); },
       "engine provision: update: manifest signature invalid"},
      {"another platform",
       [](EngineProvisioning& t) { t.publish(t.key, hostEnginePlatform().os == "linux" ? "darwin" : "linux"); },
       "engine provision: manifest is for "},
      {"no release key",
       [](EngineProvisioning& t) {
         t.publish(t.key, hostEnginePlatform().os);
         // Cleared after publishing, so the manifest itself is valid but the engine has no key to
         // check it with.
         t.cfg.UpdatePubKey.clear();
       },
       "engine provision: no release public key configured"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    auto engine = build();
    ASSERT_TRUE(eventually([&] { return !engine->provisioningError().empty(); }));
    EXPECT_TRUE(engine->provisioningError().starts_with(c.error)) << engine->provisioningError();
    EXPECT_FALSE(engineEntry(*engine));
    EXPECT_FALSE(engine->Health(Context()));
    // Every case fails at the manifest, so the bundle is never requested.
    EXPECT_EQ(host.bundleHits(), 0);
    // Destroys the engine before the next case, so only one provisioning task reads the shared
    // host and cfg at a time.
    engine.reset();
    // Restores the key the third case cleared, for whatever runs after.
    cfg.UpdatePubKey = key.publicKey();
  }
  // Across the three cases, two failures are logged as retryable and one as final.
  EXPECT_EQ(lines->count(R"("msg":"engine provisioning failed; will retry")"), 2u);
  EXPECT_EQ(lines->count(R"("msg":"engine provisioning failed; not retrying")"), 1u);
}

TEST_F(EngineProvisioning, NothingStartsWhenAServerIsFoundOrForAShortCommand) {
  publish(key, hostEnginePlatform().os);
  // A configured program that exists is found, so no provisioning task starts.
  cfg.LlamaServerBin = calvex::testing::fakeLlamaServerPath();
  EXPECT_FALSE(build()->provisioningEngine());
  cfg.LlamaServerBin.clear();
  BuiltinOptions shortCommand;
  shortCommand.provisionEngine = false;
  // With provisionEngine off, build never calls maybeProvisionEngine even though no server is
  // found.
  EXPECT_FALSE(build(shortCommand)->provisioningEngine());
  // Neither build touched the host nor created the engine directory.
  EXPECT_EQ(host.manifestHits(), 0);
  EXPECT_FALSE(fs::exists(cfg.DataDir + "/engine"));
}

}  // namespace
}  // namespace calvex::runtime
