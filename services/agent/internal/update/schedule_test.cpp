#include "services/agent/internal/update/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <thread>

#include "packages/core/clock_testing.h"
#include "packages/core/duration.h"
#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/update/pending.h"
#include "services/agent/internal/update/update_testing.h"

namespace calvex::update {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Waits (in real time, for work the code under test does on its own
// threads) until pred holds; false after 20 s.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

SteadyTime at(Duration d) { return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(d)); }

// A running 0.14.0 agent with a release host, a fake clock and a log.
struct Agent {
  ReleaseKey key;
  ReleaseHost host;
  Install inst{scriptBinary("0.14.0")};
  FakeClock clock;
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  config::Config cfg;
  SelfUpdateEnv env;
  UpdateChannel directives;
  std::atomic<int> stops{0};

  Agent() {
    cfg.UpdateURL = host.url("/dl/update-linux-amd64.json");
    cfg.UpdatePubKey = key.pubBase64();
    cfg.UpdateInterval = std::chrono::minutes(2);
    cfg.DataDir = inst.data;
    env.version = "0.14.0";
    env.executable = inst.exe;
    env.log = telemetry::newLoggerTo("debug", {lines}, clock);
    env.clock = &clock;
  }
  void publishLatest(const std::string& version) {
    host.publish(key, "/dl/update-linux-amd64.json", version, scriptBinary(version));
  }
  int latestHits() const { return host.hits("/dl/update-linux-amd64.json"); }

  // Runs the loop on a thread of its own until stop() or the end of the test.
  struct Loop {
    Cancelable run = withCancel(Context());
    std::thread t;
    ~Loop() {
      run.cancel();
      if (t.joinable()) t.join();
    }
  };
  std::unique_ptr<Loop> start(JobDrain* drain = nullptr) {
    auto l = std::make_unique<Loop>();
    l->t = std::thread([this, drain, ctx = l->run.ctx] {
      selfUpdateLoop(ctx, cfg, env, [this] { stops++; }, directives, drain);
    });
    return l;
  }
};

TEST(VersionedManifestURL, NamesTheTargetVersion) {
  EXPECT_EQ(versionedManifestURL("https://h/dl/update-darwin-amd64.json", "v0.13.2"),
            "https://h/dl/update-darwin-amd64-0.13.2.json");
  EXPECT_EQ(versionedManifestURL("https://h/dl/latest", "0.13.2"), "https://h/dl/latest-0.13.2.json");
}

// The agent of an install-directory bundle made in dir: bin/calvex beside
// calvex-bundle.json.
std::string bundledAgent(const TempDir& dir) {
  std::filesystem::create_directories(dir.str() + "/bin");
  EXPECT_TRUE(writeFileAtomic(dir.str() + "/calvex-bundle.json", "{}", 0644));
  EXPECT_TRUE(writeFileAtomic(dir.str() + "/bin/calvex", "", 0755));
  return dir.str() + "/bin/calvex";
}

TEST(SelfUpdateLoop, GatesThatEndIt) {
  TempDir bundle;
  const std::string inBundle = bundledAgent(bundle);
  struct Case {
    const char* name;
    std::function<void(Agent&)> set;
    const char* logged;  // nullptr: ends silently
  } cases[] = {
#if defined(__APPLE__)
      {"managed by the app", [](Agent& a) { a.env.managedEnv = "app"; }, "self-update disabled (managed app bundle)"},
      {"inside an app bundle",
       [](Agent& a) { a.env.executable = "/Applications/Calvex.app/Contents/Resources/calvex"; },
       "self-update disabled (managed app bundle)"},
      {"executable unknown", [](Agent& a) { a.env.executable.reset(); }, "self-update disabled (managed app bundle)"},
#else
      {"inside a bundle", [&](Agent& a) { a.env.executable = inBundle; }, "self-update disabled (managed app bundle)"},
      {"executable unknown", [](Agent& a) { a.env.executable.reset(); }, nullptr},
#endif
      {"no URL", [](Agent& a) { a.cfg.UpdateURL.clear(); }, nullptr},
      {"development build", [](Agent& a) { a.env.version = "0.15.0-dev"; }, nullptr},
      {"no key", [](Agent& a) { a.cfg.UpdatePubKey.clear(); }, nullptr},
      {"malformed key", [](Agent& a) { a.cfg.UpdatePubKey = "abc"; },
       R"("msg":"self-update disabled","err":"invalid update public key")"},
  };
  for (const auto& c : cases) {
    Agent a;
    c.set(a);
    selfUpdateLoop(Context(), a.cfg, a.env, [] {}, a.directives, nullptr);  // returns at once
    if (c.logged) {
      EXPECT_EQ(a.lines->lines().size(), 1u) << c.name;
      EXPECT_THAT(a.lines->text(), HasSubstr(c.logged)) << c.name;
    } else {
      EXPECT_EQ(a.lines->text(), "") << c.name;
    }
  }
}

// The first check comes after the interval, but never later than 5 minutes;
// then every interval after a check that installed nothing.
TEST(SelfUpdateLoop, FirstCheckAtTheShorterOfIntervalAndFiveMinutes) {
  for (auto [interval, first] : {std::pair<Duration, Duration>{std::chrono::minutes(2), std::chrono::minutes(2)},
                                 {std::chrono::hours(6), std::chrono::minutes(5)}}) {
    Agent a;
    a.cfg.UpdateInterval = interval;
    a.publishLatest("0.14.0");
    auto loop = a.start();
    Context ctx;
    ASSERT_TRUE(a.clock.waitForTimerAt(ctx, at(first)));
    a.clock.advance(first - std::chrono::seconds(1));
    EXPECT_EQ(a.latestHits(), 0);
    a.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(a.clock.waitForTimerAt(ctx, at(first + interval)));
    EXPECT_EQ(a.latestHits(), 1);
    EXPECT_THAT(a.lines->text(), HasSubstr(R"("msg":"self-update enabled","interval":")" +
                                           formatDuration(interval) + "\""));
  }
}

TEST(SelfUpdateLoop, DirectivesCollapseToTheNewest) {
  Agent a;
  a.host.publish(a.key, "/dl/update-linux-amd64-0.13.0.json", "0.13.0", scriptBinary("0.13.0"));
  a.host.publish(a.key, "/dl/update-linux-amd64-0.13.2.json", "0.13.2", scriptBinary("0.13.2"));
  a.directives.offer({"0.13.0", true});
  a.directives.offer({"v0.13.2", true});
  auto loop = a.start();
  ASSERT_TRUE(eventually([&] { return a.stops == 1; }));
  loop.reset();
  EXPECT_EQ(a.host.hits("/dl/update-linux-amd64-0.13.0.json"), 0);
  EXPECT_EQ(a.inst.read(a.inst.exe), scriptBinary("0.13.2"));
  EXPECT_EQ(ReadPending(a.inst.data), (Pending{"0.13.2", "0.14.0", ReadPending(a.inst.data)->InstalledAt}));
  EXPECT_THAT(a.lines->text(), HasSubstr(R"("msg":"directed update installed","version":"0.13.2","previous":"0.14.0")"));
  EXPECT_THAT(a.lines->text(), HasSubstr(R"("msg":"self-update applied; stopping to restart onto the new binary")"));
}

TEST(SelfUpdateLoop, DirectivesThatInstallNothing) {
  struct Case {
    const char* name;
    protocol::UpdateDirective d;
    std::function<void(Agent&)> publish;
    std::function<bool(Agent&)> handled;
    const char* logged;
  } cases[] = {
      {"older target without leave to go back: the ordinary forward check",
       {"0.13.2", false},
       [](Agent& a) {
         a.publishLatest("0.14.0");
         a.host.publish(a.key, "/dl/update-linux-amd64-0.13.2.json", "0.13.2", scriptBinary("0.13.2"));
       },
       [](Agent& a) { return a.latestHits() == 1; }, nullptr},
      {"versioned manifest of another version",
       {"0.13.2", true},
       [](Agent& a) { a.host.publish(a.key, "/dl/update-linux-amd64-0.13.2.json", "0.12.0", scriptBinary("0.12.0")); },
       [](Agent& a) { return a.lines->count("directed-update apply failed") == 1; },
       R"("msg":"directed-update apply failed","version":"0.12.0","err":"update: manifest version \"0.12.0\" is not the requested \"0.13.2\"")"},
      {"target that is no version",
       {"../../etc/x", true},
       [](Agent&) {},
       [](Agent& a) { return a.lines->count("directed-update target refused") == 1; },
       R"("msg":"directed-update target refused","target":"../../etc/x")"},
      {"versioned manifest missing",
       {"0.13.2", true},
       [](Agent&) {},
       [](Agent& a) { return a.lines->count("directed-update manifest fetch failed") == 1; },
       R"("msg":"directed-update manifest fetch failed","url":")"},
  };
  for (const auto& c : cases) {
    Agent a;
    a.cfg.UpdateInterval = std::chrono::hours(6);
    c.publish(a);
    a.directives.offer(c.d);
    auto loop = a.start();
    ASSERT_TRUE(eventually([&] { return c.handled(a); })) << c.name << "\n" << a.lines->text();
    loop.reset();
    EXPECT_EQ(a.stops, 0) << c.name;
    EXPECT_EQ(a.host.hits("/bin/0.13.2") + a.host.hits("/bin/0.12.0"), 0) << c.name;
    EXPECT_EQ(a.inst.read(a.inst.exe), scriptBinary("0.14.0")) << c.name;
    EXPECT_FALSE(ReadPending(a.inst.data)) << c.name;
    if (c.logged) {
      EXPECT_THAT(a.lines->text(), HasSubstr(c.logged)) << c.name;
    }
  }
}

struct FakeDrain final : JobDrain {
  std::atomic<int> paused{0};
  std::atomic<int64_t> inflight{0};
  void PauseContribution() override { paused++; }
  int64_t Inflight() const override { return inflight; }
};

// After an install the loop pauses contribution and lets the jobs in flight
// end, but not for longer than the limit.
TEST(SelfUpdateLoop, InstallDrainsJobsThenStops) {
  for (bool jobsEnd : {true, false}) {
    Agent a;
    a.publishLatest("0.15.0");
    FakeDrain drain;
    drain.inflight = 2;
    auto loop = a.start(&drain);
    Context ctx;
    ASSERT_TRUE(a.clock.waitForTimerAt(ctx, at(std::chrono::minutes(2))));
    a.clock.advance(std::chrono::minutes(2));
    ASSERT_TRUE(a.clock.waitForSleeps(ctx, 1));  // draining
    EXPECT_EQ(drain.paused, 1);
    EXPECT_EQ(a.stops, 0);
    EXPECT_THAT(a.lines->text(), HasSubstr(R"("msg":"waiting for jobs in flight before restarting","inflight":2)"));
    if (jobsEnd) {
      drain.inflight = 0;
      a.clock.advance(kDrainPoll);
    } else {
      a.clock.advance(kDrainLimit);
    }
    ASSERT_TRUE(eventually([&] { return a.stops == 1; })) << jobsEnd;
    EXPECT_EQ(a.inst.read(a.inst.exe), scriptBinary("0.15.0"));
    EXPECT_THAT(a.lines->text(), HasSubstr(R"("msg":"self-update installed","version":"0.15.0","previous":"0.14.0")"));
  }
}

struct FakeHub final : HubConnection {
  mutable std::mutex mu;
  bool connected = false;
  WallTime since{};
  void set(bool c, WallTime s) {
    std::lock_guard lk(mu);
    connected = c;
    since = s;
  }
  std::pair<bool, WallTime> Connected() const override {
    std::lock_guard lk(mu);
    return {connected, since};
  }
};

TEST(CommitOnHealthy, NeedsOneConnectionOfAMinute) {
  Agent a;
  a.env.version = "0.15.0";
  ASSERT_TRUE(WritePending(a.inst.data, "0.15.0", "0.14.0", 1));
  FakeHub hub;
  const WallTime t0 = a.clock.now();
  hub.set(true, t0);
  Cancelable run = withCancel(Context());
  std::thread watcher([&] { commitOnHealthy(run.ctx, a.inst.data, a.env, hub); });
  Context ctx;
  // Polls at 0, 5, ..., 55 s; the connection drops at 57 s and is back at
  // 62 s, so the minute starts over.
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(a.clock.waitForSleeps(ctx, i));
    if (i == 12) hub.set(false, {});
    a.clock.advance(std::chrono::seconds(5));
  }
  ASSERT_TRUE(a.clock.waitForSleeps(ctx, 13));  // 60 s: not connected
  hub.set(true, t0 + std::chrono::seconds(62));
  for (int i = 13; i <= 24; ++i) {
    ASSERT_TRUE(a.clock.waitForSleeps(ctx, i));
    EXPECT_TRUE(ReadPending(a.inst.data)) << i * 5 << " s";
    a.clock.advance(std::chrono::seconds(5));
  }
  // 120 s: 58 s on the new connection; 125 s: 63 s.
  ASSERT_TRUE(a.clock.waitForSleeps(ctx, 25));
  EXPECT_TRUE(ReadPending(a.inst.data));
  a.clock.advance(std::chrono::seconds(5));
  watcher.join();
  EXPECT_FALSE(ReadPending(a.inst.data));
  EXPECT_EQ(a.inst.read(a.inst.exe + ".lkg"), scriptBinary("0.14.0"));  // the running binary's copy
  EXPECT_THAT(a.lines->text(), HasSubstr(R"("msg":"self-update committed after probation")"));
}

TEST(CommitOnHealthy, EndsAtOnceWithNothingOfItsOwnPending) {
  Agent a;
  FakeHub hub;
  hub.set(true, a.clock.now() - std::chrono::hours(1));
  commitOnHealthy(Context(), a.inst.data, a.env, hub);  // nothing pending
  ASSERT_TRUE(WritePending(a.inst.data, "0.15.0", "0.14.0", 1));
  commitOnHealthy(Context(), a.inst.data, a.env, hub);  // pending for another version
  EXPECT_TRUE(ReadPending(a.inst.data));
  EXPECT_FALSE(a.inst.exists(a.inst.exe + ".lkg"));
  EXPECT_THAT(a.lines->text(), HasSubstr(R"("pending":"0.15.0","running":"0.14.0")"));
}

std::string runUpdateOutput(Agent& a, Status* st) {
  std::FILE* out = std::tmpfile();
  *st = runUpdate(Context(), a.cfg, a.env, out);
  std::rewind(out);
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  std::fclose(out);
  return text;
}

TEST(RunUpdate, RefusalsAndTheirMessages) {
  TempDir bundle;
  const std::string inBundle = bundledAgent(bundle);
  struct Case {
    std::function<void(Agent&)> set;
    const char* want;
  } cases[] = {
#if defined(__APPLE__)
      {[](Agent& a) { a.env.managedEnv = "app"; },
#else
      {[&](Agent& a) { a.env.executable = inBundle; },
#endif
       "self-update is disabled for the bundled macOS app (ADR-0039); the app updates as a whole signed unit instead"},
      {[](Agent& a) { a.cfg.UpdateURL.clear(); }, "CALVEX_UPDATE_URL is not set"},
      {[](Agent& a) { a.cfg.UpdatePubKey = "abc"; }, "invalid update public key"},
      {[](Agent& a) { a.cfg.UpdatePubKey.clear(); },
       "updates disabled: set CALVEX_UPDATE_PUBKEY to the trusted release key"},
      {[](Agent&) {}, "manifest: status 404"},
  };
  for (const auto& c : cases) {
    Agent a;
    c.set(a);
    Status st;
    EXPECT_EQ(runUpdateOutput(a, &st), "") << c.want;
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(RunUpdate, PrintsLatestAndCurrent) {
  Agent a;
  a.publishLatest("0.14.0");
  Status st;
  EXPECT_EQ(runUpdateOutput(a, &st), "update: latest=0.14.0 current=0.14.0\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(a.inst.read(a.inst.exe), scriptBinary("0.14.0"));
  EXPECT_EQ(a.host.hits("/bin/0.14.0"), 0);

  a.publishLatest("0.15.0");
  EXPECT_EQ(runUpdateOutput(a, &st), "update: latest=0.15.0 current=0.14.0\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(a.inst.read(a.inst.exe), scriptBinary("0.15.0"));
  // Installed by hand or not, a new binary starts on probation.
  EXPECT_EQ(ReadPending(a.inst.data)->Version, "0.15.0");
  EXPECT_THAT(a.lines->text(), HasSubstr(R"("msg":"update check complete","available":"0.15.0","current":"0.14.0")"));
}

}  // namespace
}  // namespace calvex::update
