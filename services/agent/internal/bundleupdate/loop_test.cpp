/*
 * Tests bundleUpdateLoop and bundleCommitOnHealthy on a FakeClock, using a fake hub link, a
 * one-slot directive queue, a swapper that does nothing, and a local HTTP server serving a signed
 * feed and archive. Each task runs on its own thread. Tests move time by advancing the fake clock
 * and observe the tasks through captured log lines, counters and the pending marker.
 * expectTimerIn, eventually and poll keep the test in step with the task thread, so that
 * assertions do not race it.
 */
#include "services/agent/internal/bundleupdate/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <thread>

#include "packages/core/clock_testing.h"
#include "packages/core/duration.h"
#include "packages/http/client.h"
#include "packages/http/test_server.h"
#include "packages/telemetry/log_lines_testing.h"
#include "packages/bundlecore/appcast.h"
#include "services/agent/internal/bundleupdate/bundleupdate_testing.h"
#include "services/agent/internal/bundleupdate/pending.h"

namespace calvex::bundleupdate {
namespace {

namespace fs = std::filesystem;
namespace ht = http::testing;
using namespace std::chrono_literals;
using testing::TempDir;

// The one-slot directive queue of the run, as the loop sees it.
class Directives {
 public:
  // Overwrites any directive not yet taken, so only the latest offer survives.
  void offer(protocol::UpdateDirective d) {
    std::lock_guard lk(mu_);
    slot_ = std::move(d);
    cv_.notify_all();
  }
  std::optional<protocol::UpdateDirective> take(const Context& ctx) {
    std::unique_lock lk(mu_);
    // Returns nullopt when ctx ends first, which is how the loop's deadline-bounded wait expires.
    if (!waitUntil(ctx, cv_, lk, [&] { return slot_.has_value(); })) return std::nullopt;
    // Empties the slot, so each directive is delivered once.
    return std::exchange(slot_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<protocol::UpdateDirective> slot_;
};

// Swaps nothing, successfully.
class NullSwapper final : public Swapper {
 public:
  void Abort(const std::string&) override {}
  Result<std::string> Stage(const Context&, std::string_view, const std::string&) override {
    return std::string("/staged");
  }
  Result<std::string> Swap(const std::string&) override { return std::string("/x.previous"); }
};

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    fs::create_directories(cfg_.DataDir);
    fs::create_directories(root_);
    platform_.BundlePath = root_;
    platform_.GUIRunning = [this](const Context&) { return gui_.load(); };
    // Counts every feed read. While feedDown_ is set, each check fails with "feed down".
    platform_.FeedInfo = [this](const Context&) -> Result<Feed> {
      ++feedReads_;
      if (feedDown_) return fail(Error("feed down"));
      return Feed{server_.url("/appcast.xml"), key_.pub};
    };
    platform_.swapper = std::make_shared<NullSwapper>();
  }
  // Cancels and joins, so the loop thread never outlives the fixture's members.
  ~LoopTest() override { finish(); }

  void start(std::string version = "0.14.0") {
    deps_.version = std::move(version);
    loop_ = std::thread([this] {
      bundleUpdateLoop(
          run_.ctx, "node-1", link_, log_, [this] { ++stops_; },
          [this](const Context& c) { return directives_.take(c); }, cfg_, deps_);
      // Set only after bundleUpdateLoop has returned.
      done_ = true;
    });
  }
  void finish() {
    run_.cancel();
    if (loop_.joinable()) loop_.join();
  }
  // Waits until the loop's timer is set to fire d from now.
  void expectTimerIn(Duration d) {
    // The wait is bounded by 10 s of real time, so a timer that never appears fails the test
    // instead of hanging it.
    auto waited = withTimeout(Context(), 10s, realClock());
    EXPECT_TRUE(clock_.waitForTimerAt(waited.ctx, clock_.steadyNow() + d))
        << "no timer in " << formatDuration(d);
  }
  // Waits until cond holds (the loop runs on its own thread).
  template <class F>
  bool eventually(F cond) {
    // Polls for about 5 s of real time in 1 ms steps, then reports the final state.
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
    return cond();
  }

  TempDir tmp_;
  config::Config cfg_ = [this] {
    config::Config c;
    c.DataDir = tmp_ / "data";
    return c;
  }();
  std::string root_ = tmp_ / "apps/calvex";
  FakeClock clock_;
  testing::ReleaseKey key_;
  testing::FakeLink link_;
  Platform platform_;
  std::atomic<bool> gui_{false};
  // Starts down, so every check fails unless a test clears this.
  std::atomic<bool> feedDown_{true};
  std::atomic<int> feedReads_{0};
  std::atomic<int> stops_{0};
  std::atomic<bool> done_{false};
  std::shared_ptr<telemetry::LogLines> lines_ = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log_ = telemetry::newLoggerTo("debug", {lines_});
  http::Client client_;
  std::string archive_ = "bundle archive";
  // "/archive" returns the archive bytes. Any other target gets a feed offering 0.15.0, pointing
  // at the archive and signed with key_.
  ht::TestServer server_{[this](const auto& req, ht::tcp::socket& sock) {
    if (req.target() == "/archive") return ht::writeRaw(sock, ht::answer(200, archive_));
    std::string feed = fmt::format(
        R"(<rss xmlns:sp="{}"><channel><item><sp:version>0.15.0</sp:version>
<enclosure url="{}" sp:edSignature="{}"/></item></channel></rss>)",
        kAppcastNamespace, server_.url("/archive"), key_.sign(archive_));
    ht::writeRaw(sock, ht::answer(200, feed));
  }};
  // newPlatform returns a copy of platform_, so the loop never inspects the executable path.
  LoopDeps deps_{
      .executable = root_ + "/bin/calvex",
      .version = "",
      .clock = &clock_,
      .client = &client_,
      .newPlatform = [this](const std::string&, const telemetry::Logger&) -> Result<Platform> {
        return platform_;
      }};
  Directives directives_;
  Cancelable run_ = withCancel(Context());
  std::thread loop_;
};

// The first start returns for the dev version and the second for the missing executable. The
// failing newPlatform shows that neither reaches platform creation.
TEST_F(LoopTest, QuietInDevelopmentBuildsAndWithoutAnExecutable) {
  deps_.newPlatform = [](const std::string&, const telemetry::Logger&) -> Result<Platform> {
    ADD_FAILURE() << "no platform wanted";
    return fail(Error("x"));
  };
  start("0.15.0-dev");
  loop_.join();
  deps_.executable.reset();
  start("0.15.0");
  loop_.join();
  EXPECT_EQ(lines_->lines().size(), 0u);
}

TEST_F(LoopTest, NoBundleIsLoggedOnce) {
  deps_.newPlatform = [](const std::string&, const telemetry::Logger&) -> Result<Platform> {
    return fail(Error("agent executable is not inside an .app bundle"));
  };
  start();
  loop_.join();
  // A platform error is logged exactly once, with its reason, and the loop then returns.
  EXPECT_EQ(
      lines_->count(
          R"("msg":"headless bundle self-update unavailable","reason":"agent executable is not inside an .app bundle")"),
      1u);
}

TEST_F(LoopTest, FirstCheckAfterTheShorterOfTheIntervalAndFiveMinutes) {
  struct Case {
    Duration interval;
    Duration first;
    const char* text;
  } cases[] = {{2min, 2min, "2m0s"}, {6h, 5min, "6h0m0s"}, {0s, 5min, "6h0m0s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cfg_.UpdateInterval = c.interval;
    // Each case needs a fresh context, log and counter, because finish cancelled the previous run.
    run_ = withCancel(Context());
    lines_ = std::make_shared<telemetry::LogLines>();
    log_ = telemetry::newLoggerTo("debug", {lines_});
    feedReads_ = 0;
    start();
    expectTimerIn(c.first);
    EXPECT_EQ(lines_->count(fmt::format(
                  R"x("msg":"headless bundle self-update enabled (ADR-0052)","bundle":"{}",)x"
                  R"("interval":"{}","gui_grace":"10m0s")",
                  root_, c.text)),
              1u);
    // Reaching the first due time runs the timed check, which fails because the feed is down.
    clock_.advance(c.first);
    ASSERT_TRUE(eventually([&] { return lines_->count("bundle update attempt failed") == 1; }));
    EXPECT_EQ(lines_->count(
                  R"("msg":"bundle update attempt failed","err":"bundle feed info: feed down")"),
              1u);
    // Then a full interval after each attempt that installed nothing.
    expectTimerIn(c.interval > 0s ? c.interval : 6h);
    finish();
  }
}

TEST_F(LoopTest, DirectivesCheckAtOnceButNeverDowngrade) {
  cfg_.UpdateInterval = 1h;
  start("0.14.0");
  expectTimerIn(5min);
  // Running 0.14.0 with the downgrade flag set and target 0.13.0 is ignored without a feed read.
  directives_.offer({"0.13.0", true});
  ASSERT_TRUE(eventually([&] { return lines_->count("bundle downgrade directive ignored") == 1; }));
  EXPECT_EQ(
      lines_->count(
          R"x("msg":"bundle downgrade directive ignored (appcast only carries the latest version)",)x"
          R"("target":"0.13.0","running":"0.14.0")"),
      1u);
  EXPECT_EQ(feedReads_, 0);

  // A directive without the downgrade flag, or for a newer version, checks.
  directives_.offer({"0.13.0", false});
  ASSERT_TRUE(eventually([&] { return feedReads_ == 1; }));
  // 0.16.0 is newer than 0.14.0, so the flag does not stop the check.
  directives_.offer({"0.16.0", true});
  ASSERT_TRUE(eventually([&] { return feedReads_ == 2; }));
  // The timer kept its schedule.
  expectTimerIn(5min);
  clock_.advance(5min);
  ASSERT_TRUE(eventually([&] { return feedReads_ == 3; }));
  // Every check failed on the down feed, so stop was never called.
  EXPECT_EQ(stops_, 0);
}

TEST_F(LoopTest, AnInstallStopsTheRunAndEndsTheLoop) {
  feedDown_ = false;
  cfg_.BundleGUIGrace = 1s;
  start("0.14.0");
  expectTimerIn(5min);
  directives_.offer({"0.15.0", false});
  // The grace period's sleeps pass as the test moves the clock.
  for (int i = 0; i < 5000 && !done_; ++i) {
    clock_.advance(1s);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(done_);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(
      lines_->count("bundle update installed; stopping so launchd restarts onto the new bundle"),
      1u);
  // The install leaves a marker naming the target version.
  EXPECT_EQ(ReadPending(cfg_.DataDir)->Version, "0.15.0");
}

TEST_F(LoopTest, StagingOfDeadAgentsIsRemovedAtStart) {
  // A child that exits at once and is reaped leaves a pid with no running process. Staging named
  // for it is removed, while staging named for this process is kept.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::string stale = tmp_ / fmt::format("apps/.calvex-update-staging-{}", dead);
  std::string live = tmp_ / fmt::format("apps/.calvex-update-staging-{}", ::getpid());
  fs::create_directories(stale + "/extracted");
  fs::create_directories(live);
  start();
  // Once the first timer is set, the startup cleanup has finished.
  expectTimerIn(5min);
  EXPECT_FALSE(fileExists(stale));
  EXPECT_TRUE(fileExists(live));
}

class CommitTest : public ::testing::Test {
 protected:
  CommitTest() {
    fs::create_directories(data_);
    testing::writeLinuxBundle(root_ + ".previous", "0.14.0");
    // Writes a marker for 0.15.0 over a retained 0.14.0 bundle at root_ + ".previous".
    EXPECT_TRUE(WritePending(data_, Pending{"0.15.0", "0.14.0", root_ + ".previous", 1, 1}));
  }
  void start() {
    task_ =
        std::thread([this] { bundleCommitOnHealthy(run_.ctx, data_, root_, link_, log_, clock_); });
  }
  // Lets the task's next 5 s poll pass.
  void poll() {
    // Waits until the task has entered its next sleep before advancing, so each call passes
    // exactly one 5 s poll.
    ASSERT_TRUE(clock_.waitForSleeps(Context(), ++polls_));
    clock_.advance(5s);
  }
  ~CommitTest() override {
    run_.cancel();
    if (task_.joinable()) task_.join();
  }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string root_ = tmp_ / "apps/calvex";
  FakeClock clock_;
  testing::FakeLink link_;
  std::shared_ptr<telemetry::LogLines> lines_ = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log_ = telemetry::newLoggerTo("debug", {lines_});
  Cancelable run_ = withCancel(Context());
  size_t polls_ = 0;
  std::thread task_;
};

TEST_F(CommitTest, AfterOneConnectionHeldForAMinute) {
  start();
  poll();  // not connected
  link_.setConnected(true, clock_.now());
  // Eleven polls make 55 s, which is short of the 60 s needed.
  for (int i = 0; i < 11; ++i) poll();  // 55 s
  // The connection drops and comes back: the minute starts again.
  link_.setConnected(false, {});
  // The reconnect time becomes the new `since`, so counting starts over.
  link_.setConnected(true, clock_.now());
  for (int i = 0; i < 11; ++i) poll();
  EXPECT_TRUE(ReadPending(data_));
  EXPECT_TRUE(fileExists(root_ + ".previous"));
  // The twelfth poll reaches 60 s, so the task commits and returns.
  poll();
  task_.join();
  // Committing clears the marker and removes the retained bundle.
  EXPECT_EQ(ReadPending(data_), std::nullopt);
  EXPECT_FALSE(fileExists(root_ + ".previous"));
  EXPECT_EQ(lines_->count("bundle update committed after probation"), 1u);
}

TEST_F(CommitTest, EndingFirstCommitsNothing) {
  // Connected only as of now, so one 5 s poll falls well short of 60 s. Cancelling then ends the
  // sleep with nothing logged.
  link_.setConnected(true, clock_.now());
  start();
  poll();
  run_.cancel();
  task_.join();
  EXPECT_TRUE(ReadPending(data_));
  EXPECT_TRUE(fileExists(root_ + ".previous"));
  EXPECT_EQ(lines_->lines().size(), 0u);
}

TEST_F(CommitTest, AFailedCommitIsLogged) {
  // The marker names a different retained path, and the connection is an hour old, so the first
  // poll tries to commit and the attempt fails.
  ASSERT_TRUE(WritePending(data_, Pending{"0.15.0", "0.14.0", "/elsewhere.previous", 1, 1}));
  link_.setConnected(true, clock_.now() - 1h);
  start();
  poll();
  task_.join();
  EXPECT_EQ(
      lines_->count(
          R"("msg":"bundle update commit failed","err":"marker names \"/elsewhere.previous\")"),
      1u);
  // The failed commit leaves the retained bundle in place.
  EXPECT_TRUE(fileExists(root_ + ".previous"));
}

}  // namespace
}  // namespace calvex::bundleupdate
