/*
 * Drives Updater::Check through fakes that write each step into one ordered Events log. A test
 * HTTP server serves the appcast and the archive, RecordingSwapper stands in for staging and the
 * exchange, a fake link records pauses and reports in-flight jobs, and a stepping clock records
 * every sleep. CheckTest::check builds a fresh Updater for current version 0.14.0 on each call. A
 * test first changes release_, the HTTP statuses or a fake, then reads back requests, steps, log
 * lines and the marker. LinuxCheckTest replaces the swapper and bundle path with a real Linux
 * platform over an on-disk bundle.
 */
#include "packages/process/process_testing.h"
#include "services/agent/internal/bundleupdate/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/http/client.h"
#include "packages/http/test_server.h"
#include "packages/telemetry/log_lines_testing.h"
#include "packages/bundlecore/appcast.h"
#include "services/agent/internal/bundleupdate/bundleupdate_testing.h"
#include "packages/bundlecore/linux_bundle.h"
#include "services/agent/internal/bundleupdate/pending.h"
#include "packages/bundlecore/swapper.h"

namespace calvex::bundleupdate {
namespace {

namespace fs = std::filesystem;
namespace ht = http::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// What happened, in order, across the fakes.
class Events {
 public:
  // The mutex keeps appends and snapshots from interleaving; all() returns a copy, so callers can
  // scan it while more events arrive.
  void add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A Swapper that records its calls; Swap notes whether the marker and the
// update lock were in place when it ran.
class RecordingSwapper final : public Swapper {
 public:
  RecordingSwapper(Events& events, std::string dataDir, std::string root)
      : events_(events), dataDir_(std::move(dataDir)), root_(std::move(root)) {}
  void Abort(const std::string& staged) override { events_.add("abort " + staged); }
  Result<std::string> Stage(const Context&, std::string_view archive,
                            const std::string& version) override {
    events_.add(fmt::format("stage {} ({} bytes)", version, archive.size()));
    if (stageFails) return fail(Error("unpack went wrong"));
    return std::string("/staged/Calvex.app");
  }
  Result<std::string> Swap(const std::string& staged) override {
    // Read at swap time, this shows whether Check wrote the marker before calling Swap.
    bool marked = ReadPending(dataDir_).has_value();
    auto lock = BundleLock::tryTake(joinPath(joinPath(root_, ".."), kLockFileName));
    // A successful tryTake that yields no lock means someone else holds it; during Swap that can
    // only be Check, so locked=true shows Check took the lock before the exchange.
    bool locked = lock && !lock->has_value();
    events_.add(fmt::format("swap {} marker={} locked={}", staged, marked, locked));
    if (swapFails) return fail(Error("rename failed"));
    // Check writes whatever path Swap returns into the marker's PreviousPath when it differs from
    // the one it computed.
    return root_ + ".previous";
  }
  bool stageFails = false;
  bool swapFails = false;

 private:
  Events& events_;
  std::string dataDir_;
  std::string root_;
};

struct Release {
  std::string version = "0.15.0";
  std::string archive = "the archive bytes";
  std::string signature;
  int64_t length = -1;  // -1: the archive's size
  std::string pubDate;
  int64_t interval = 0;
};

class CheckTest : public ::testing::Test {
 protected:
  CheckTest() {
    fs::create_directories(data_);
    fs::create_directories(root_);
    // The default archive is signed once here; every test that replaces the bytes must sign them
    // again.
    release_.signature = key_.sign(release_.archive);
    platform_.BundlePath = root_;
    platform_.keyEntry = "SUPublicEDKey";
    // Each tray poll is logged as "gui?" and answered by gui_ with the fake clock's elapsed time,
    // so a test can make the tray appear at a chosen moment.
    platform_.GUIRunning = [this](const Context&) {
      events_.add("gui?");
      return gui_(clock_.elapsed());
    };
    platform_.FeedInfo = [this](const Context&) -> Result<Feed> {
      // A non-empty feedError_ makes FeedInfo fail, and Check prefixes the message with "bundle
      // feed info".
      if (!feedError_.empty()) return fail(Error(feedError_));
      return Feed{server_.url("/appcast.xml"), key_.pub};
    };
    platform_.swapper = swapper_;
  }

  std::string appcast(const std::vector<Release>& releases) const {
    std::string items;
    for (const auto& r : releases) {
      // One item per release; a length of -1 becomes the archive's real size, 17 bytes for "the
      // archive bytes".
      items += fmt::format(
          R"(<item><title>Calvex</title><pubDate>{}</pubDate><sp:version>{}</sp:version>
<sp:phasedRolloutInterval>{}</sp:phasedRolloutInterval>
<enclosure url="{}" length="{}" sp:edSignature="{}"/></item>)",
          r.pubDate, r.version, r.interval, server_.url("/archive"),
          r.length < 0 ? static_cast<int64_t>(r.archive.size()) : r.length, r.signature);
    }
    return fmt::format(R"(<rss xmlns:sp="{}"><channel>{}</channel></rss>)", kAppcastNamespace,
                       items);
  }

  // The feed body is rebuilt from release_ on every call, so changes a test made to release_ take
  // effect. guiGrace and drainWait are left at zero, so Check falls back to the 10 min defaults.
  Result<bool> check(Attempt attempt = {}) {
    feedBody_ = appcast({release_});
    Updater u(UpdaterOptions{.currentVersion = "0.14.0",
                             .nodeID = "abc",
                             .dataDir = data_,
                             .platform = platform_,
                             .link = &link_,
                             .client = &client_,
                             .clock = &clock_,
                             .log = telemetry::newLoggerTo("debug", {lines_})});
    Context ctx;
    return u.Check(ctx, attempt);
  }

  // requests_ is written from the server handler, so it is read under the same mutex.
  int requests(std::string_view path) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(requests_.begin(), requests_.end(), path));
  }
  size_t stages() const {
    auto all = events_.all();
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& e) { return e.starts_with("stage "); });
  }
  // The events without the tray checks.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (auto& e : events_.all()) {
      if (e != "gui?") out.push_back(e);
    }
    return out;
  }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string root_ = tmp_ / "apps/calvex";
  testing::ReleaseKey key_;
  Release release_;
  std::string feedBody_;
  int feedStatus_ = 200;
  int archiveStatus_ = 200;
  std::string feedError_;
  // By default the tray never runs.
  std::function<bool(Duration)> gui_ = [](Duration) { return false; };
  Events events_;
  std::shared_ptr<RecordingSwapper> swapper_ =
      std::make_shared<RecordingSwapper>(events_, data_, root_);
  // The link's "pause" and "resume" go into the same ordered log as the swapper's events.
  testing::FakeLink link_{[this](std::string e) { events_.add(std::move(e)); }};
  testing::SteppingClock clock_;
  std::shared_ptr<telemetry::LogLines> lines_ = std::make_shared<telemetry::LogLines>();
  Platform platform_;
  http::Client client_;
  std::optional<BundleLock> held_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  ht::TestServer server_{[this](const auto& req, ht::tcp::socket& sock) {
    std::string path(req.target());
    {
      std::lock_guard lk(mu_);
      requests_.push_back(path);
    }
    // Any other path gets a 404; the recorded path lets tests count appcast and archive fetches.
    if (path == "/appcast.xml") {
      ht::writeRaw(sock, ht::answer(feedStatus_, feedBody_));
    } else if (path == "/archive") {
      ht::writeRaw(sock, ht::answer(archiveStatus_, release_.archive));
    } else {
      ht::writeRaw(sock, ht::answer(404, ""));
    }
  }};
};

// GUIRunning is Check's first question; with the tray up, nothing else happens: no feed request,
// no log line, no step.
TEST_F(CheckTest, NothingAtAllWhileTheTrayRuns) {
  gui_ = [](Duration) { return true; };
  auto r = check();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(requests("/appcast.xml"), 0);
  EXPECT_EQ(lines_->lines().size(), 0u);
  EXPECT_EQ(steps(), std::vector<std::string>{});
}

TEST_F(CheckTest, APendingBundleOrTheOwnersOptOutStopsTheAttempt) {
  // A marker left by an earlier install stops the attempt before the feed is read, even though
  // 0.15.0 would be newer.
  ASSERT_TRUE(WritePending(data_, Pending{"0.14.0", "0.13.0", root_ + ".previous", 1, 1}));
  auto r = check();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(
      lines_->count(
          R"("msg":"bundle update waits for the installed update's commit","version":"0.14.0")"),
      1u);
  ClearPending(data_);

  // A directed attempt does not override the owner either.
  ASSERT_TRUE(WriteAutoInstall(data_, false));
  r = check(Attempt{.directed = true, .target = "0.15.0"});
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(lines_->count("bundle update skipped: automatic install turned off by the owner"), 1u);
  EXPECT_EQ(requests("/appcast.xml"), 0);

  ASSERT_TRUE(WriteAutoInstall(data_, true));
  // With automatic install back on and the marker cleared, the same release installs.
  r = check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(CheckTest, FeedFailures) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"feed info",
       [&] { feedError_ = "no trusted SUPublicEDKey in the bundle (placeholder or missing)"; },
       "bundle feed info: no trusted SUPublicEDKey in the bundle (placeholder or missing)"},
      {"status", [&] { feedStatus_ = 404; },
       fmt::format("appcast: {}: status 404", server_.url("/appcast.xml"))},
      {"too large", [&] { release_.version = std::string(kAppcastMaxBytes, '1'); },
       fmt::format("appcast: {}: body larger than 1048576 bytes", server_.url("/appcast.xml"))},
      {"not a release version", [&] { release_.version = "1.2/../../x"; },
       R"(appcast item version "1.2/../../x" is not a release version)"},
  };
  for (const auto& c : cases) {
    // Every case starts from a default release with a fresh signature and a working feed.
    feedError_.clear();
    feedStatus_ = 200;
    release_ = Release{};
    release_.signature = key_.sign(release_.archive);
    c.setup();
    auto r = check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // No case got as far as the archive download or staging.
  EXPECT_EQ(requests("/archive"), 0);
  EXPECT_EQ(steps(), std::vector<std::string>{});
}

TEST_F(CheckTest, AMalformedFeedIsAParseError) {
  // The '<' breaks the XML, so parsing fails before any version check.
  release_.version = "0.15.0<";
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("appcast parse: xml: "));
}

TEST_F(CheckTest, NothingNewerNothingDownloaded) {
  // Equal to the running 0.14.0 is not newer: one appcast fetch, no download.
  release_.version = "0.14.0";
  auto r = check();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(requests("/appcast.xml"), 1);
  EXPECT_EQ(requests("/archive"), 0);
}

TEST_F(CheckTest, RolloutPhaseWaitsUnlessDirected) {
  // "abc" is in group 5: five days after publication with a one-day step.
  release_.pubDate = "Tue, 14 Nov 2023 22:13:20 +0000";  // the fake clock's start
  release_.interval = 86400;
  auto r = check();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(
      lines_->count(R"("msg":"bundle update out of rollout phase; waiting","version":"0.15.0")"),
      1u);
  EXPECT_EQ(requests("/archive"), 0);

  // A directed attempt for exactly this version skips the rollout phase.
  r = check(Attempt{.directed = true, .target = "0.15.0"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(CheckTest, TheTrayMustStayAwayForTheWholeGracePeriod) {
  // The tray shows up once, 30 s into the grace period of the first attempt.
  bool shown = false;
  // Polls fall at 0, 15 and 30 s; the one at 30 s is the first to see the tray, and only once.
  gui_ = [&](Duration at) { return at >= 30s && !std::exchange(shown, true); };
  auto r = check();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(lines_->count("bundle update aborted: GUI became active during grace period"), 1u);
  EXPECT_EQ(requests("/archive"), 0);

  // The next attempt waits a fresh, whole grace period in 15 s steps.
  size_t before = clock_.sleeps().size();
  r = check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  auto sleeps = clock_.sleeps();
  std::vector<Duration> grace(sleeps.begin() + static_cast<long>(before), sleeps.end());
  // 10 min of grace in 15 s steps is 40 sleeps, counted only from the second attempt.
  EXPECT_EQ(grace, std::vector<Duration>(40, 15s));
  EXPECT_EQ(requests("/archive"), 1);
}

TEST_F(CheckTest, DownloadLengthAndSignatureComeBeforeStaging) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"status", [&] { archiveStatus_ = 500; },
       fmt::format("archive download: {}: status 500", server_.url("/archive"))},
      // A wrong length fails before the (also wrong) signature is looked at.
      {"length",
       [&] {
         // The real archive is 17 bytes, so a declared 5 fails the comparison.
         release_.length = 5;
         release_.signature = "AAAA";
       },
       "bundleupdate: archive length 17 != appcast length 5"},
      {"signature", [&] { release_.signature = key_.sign("another archive"); },
       "bundleupdate: Sparkle EdDSA signature of the archive is invalid"},
      {"signature with no length",
       [&] {
         // A length of 0 skips the comparison, so the bad signature is what fails.
         release_.length = 0;
         release_.signature = "AAAA";
       },
       "bundleupdate: Sparkle EdDSA signature of the archive is invalid"},
  };
  for (const auto& c : cases) {
    archiveStatus_ = 200;
    release_ = Release{};
    release_.signature = key_.sign(release_.archive);
    c.setup();
    auto r = check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // No case reached Stage, so nothing was staged or paused.
  EXPECT_EQ(steps(), std::vector<std::string>{});

  // A length of 0 is not compared.
  release_ = Release{};
  release_.length = 0;
  release_.signature = key_.sign(release_.archive);
  auto r = check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(CheckTest, InstallsPausedDrainedLockedAndMarkedInThatOrder) {
  // Two jobs still run when the attempt pauses; they end 30 s later.
  std::optional<Duration> pausedAt;
  // Before the pause Check never asks. After it, the first call records the moment; with 15 s
  // polls, the calls at +0 and +15 s see 2 jobs and the call at +30 s sees none.
  link_.inflightFn = [&]() -> int64_t {
    if (link_.pauses == 0) return 2;
    if (!pausedAt) pausedAt = clock_.elapsed();
    return clock_.elapsed() - *pausedAt < 30s ? 2 : 0;
  };
  auto r = check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // There is no "resume" after a successful swap: contribution stays paused for the agent that is
  // about to stop.
  EXPECT_THAT(steps(), ElementsAre("stage 0.15.0 (17 bytes)", "pause",
                                   "swap /staged/Calvex.app marker=true locked=true"));
  auto marker = ReadPending(data_);
  ASSERT_TRUE(marker);
  // The install time is the fake clock's start plus the elapsed seconds, so it records the moment
  // of the swap, after the grace and drain waits.
  EXPECT_EQ(*marker,
            (Pending{"0.15.0", "0.14.0", root_ + ".previous",
                     1700000000 +
                         std::chrono::duration_cast<std::chrono::seconds>(clock_.elapsed()).count(),
                     0}));
  EXPECT_EQ(
      lines_->count(R"("msg":"bundle update installed","version":"0.15.0","previous":"0.14.0")"),
      1u);
  // The tray was checked once more after the drain, right before the swap.
  auto all = events_.all();
  // A tray poll after "pause" proves the re-check before the swap.
  auto pause = std::find(all.begin(), all.end(), "pause");
  EXPECT_NE(std::find(pause, all.end(), "gui?"), all.end());
}

TEST_F(CheckTest, AbandonedAttemptsResumeContributionAndLeaveNoMarker) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> steps;
    std::string log;         // info line, when abandoned
    std::string error = "";  // when failed
  } cases[] = {
      {"jobs do not drain",
       [&] { link_.inflight = 1; },
       {"stage 0.15.0 (17 bytes)", "pause", "abort /staged/Calvex.app", "resume"},
       "bundle update aborted: inflight jobs did not drain in time"},
      {"tray starts after staging",
       [&] { gui_ = [&, before = stages()](Duration) { return stages() > before; }; },
       {"stage 0.15.0 (17 bytes)", "pause", "abort /staged/Calvex.app", "resume"},
       "bundle update aborted: GUI started mid-update"},
      {"the app's updater holds the lock",
       [&] {
         // This is the lock file in the bundle's parent directory, where Check looks, so Check's
         // tryTake gets no lock.
         held_.emplace(std::move(**BundleLock::tryTake(joinPath(tmp_ / "apps", kLockFileName))));
       },
       {"stage 0.15.0 (17 bytes)", "pause", "abort /staged/Calvex.app", "resume"},
       "bundle update aborted: the app's updater holds the update lock"},
      {"swap fails",
       [&] { swapper_->swapFails = true; },
       {"stage 0.15.0 (17 bytes)", "pause", "swap /staged/Calvex.app marker=true locked=true",
        "abort /staged/Calvex.app", "resume"},
       "",
       "swap: rename failed"},
      {"stage fails",
       [&] { swapper_->stageFails = true; },
       {"stage 0.15.0 (17 bytes)"},
       "",
       "stage: unpack went wrong"},
  };
  for (const auto& c : cases) {
    swapper_->stageFails = swapper_->swapFails = false;
    link_.inflight = 0;
    gui_ = [](Duration) { return false; };
    held_.reset();
    // events_ keeps growing across cases, so only the steps added by this case are compared.
    size_t before = steps().size();
    c.setup();
    auto r = check();
    auto all = steps();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.steps)
        << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_FALSE(*r) << c.name;
      EXPECT_EQ(lines_->count(c.log), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // Whether abandoned or failed, no case leaves a marker behind.
    EXPECT_EQ(ReadPending(data_), std::nullopt) << c.name;
  }
}

// The whole attempt with a real Linux bundle on disk.
class LinuxCheckTest : public CheckTest {
 protected:
  LinuxCheckTest() {
    // The installed bundle is 0.14.0, matching the current version check() gives the Updater.
    testing::writeLinuxBundle(root_, "0.14.0");
    auto p = newPlatformFor(std::make_shared<LinuxFormat>(), joinPath(root_, "bin/calvex"),
                            telemetry::Logger(), PlatformOptions{.runner = &process::testing::hostRunner(), .clock = &clock_, .pid = 99});
    EXPECT_TRUE(p) << p.error().message();
    // Only the swapper and the bundle path come from the real platform; the tray and feed fakes
    // stay in place.
    platform_.swapper = p->swapper;
    platform_.BundlePath = p->BundlePath;
  }
  void serve(archive::testing::TarGz archive) {
    release_.archive = archive.bytes();
    // Serving new bytes needs a new signature, or the signature check would fail first.
    release_.signature = key_.sign(release_.archive);
  }
  std::vector<std::string> besides() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_ / "apps"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(LinuxCheckTest, InstallsANewerSignedBundle) {
  serve(testing::linuxBundleTar("calvex", "0.15.0"));
  auto r = check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(testing::readText(joinPath(root_, "bin/CalvexMenuBar")), "tray 0.15.0");
  EXPECT_EQ(testing::readText(joinPath(root_ + ".previous", "bin/CalvexMenuBar")), "tray 0.14.0");
  // The lock file stays beside the bundles after the install.
  EXPECT_THAT(besides(), ElementsAre(".calvex-update.lock", "calvex", "calvex.previous"));
  EXPECT_EQ(ReadPending(data_)->PreviousPath, root_ + ".previous");
}

TEST_F(LinuxCheckTest, RefusedArchivesChangeNothing) {
  struct Case {
    const char* name;
    archive::testing::TarGz archive;
    std::string want;
  } cases[] = {
      {"old release relabelled", testing::linuxBundleTar("calvex", "0.13.0"),
       "stage: staged bundle declares version \"0.13.0\", expected \"0.15.0\""},
      {"escaping entry", testing::linuxBundleTar("calvex", "0.15.0").file("../../../outside", "x"),
       "stage: tar.gz extract: extract: illegal path"},
  };
  // The apps tree is snapshotted once; every refused archive must leave it exactly as it was.
  auto before = testing::tree(tmp_ / "apps");
  for (const auto& c : cases) {
    serve(c.archive);
    auto r = check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith(c.want)) << c.name;
    EXPECT_EQ(testing::tree(tmp_ / "apps"), before) << c.name;
    EXPECT_FALSE(fileExists(tmp_ / "outside")) << c.name;
    EXPECT_EQ(ReadPending(data_), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace calvex::bundleupdate
