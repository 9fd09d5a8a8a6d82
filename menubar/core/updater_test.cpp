/*
 * Tests the updater at two levels. First, AppUpdater, DirectiveUserDriver and
 * InstallAtOnceDelegate run against a recording driver and a fake framework whose session and
 * readiness the test sets by hand. Second, BundleFramework runs end to end over a real bundle in a
 * temporary directory, with a signed feed and archive served on loopback and a test UI queue run
 * on this thread. RecordingDriver answers every reply at once, so a session's steps read as one
 * list. The bundle tests compare directory trees before and after, which shows that refused or
 * declined releases change nothing.
 */
#include "packages/process/process_testing.h"
#include "menubar/core/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "menubar/core/bundle_framework.h"
#include "menubar/core/testing.h"
#include "packages/bundlecore/appcast.h"
#include "packages/bundlecore/bundlecore_testing.h"
#include "packages/bundlecore/marker.h"
#include "packages/bundlecore/swapper.h"
#include "packages/core/clock_testing.h"
#include "packages/http/client.h"
#include "packages/http/test_server.h"

namespace calvex::menubar {
namespace {

namespace fs = std::filesystem;
namespace bt = bundleupdate::testing;
namespace ht = http::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The appcast item with its archive signature replaced.
std::string withSignature(std::string item, const std::string& signature) {
  // Replaces the text between the attribute's opening quote and the next quote; an item without
  // the attribute comes back unchanged. The search also matches a prefixed attribute such as
  // sp:edSignature.
  const std::string attr = "edSignature=\"";
  size_t at = item.find(attr);
  if (at == std::string::npos) return item;
  at += attr.size();
  return item.replace(at, item.find('"', at) - at, signature);
}

UpdateItem itemOf(std::string version, bool informationOnly = false) {
  UpdateItem i;
  i.version = std::move(version);
  i.informationOnly = informationOnly;
  return i;
}

// A driver that records each step and answers as told.
class RecordingDriver final : public UserDriver {
 public:
  std::vector<std::string> steps;
  UpdateChoice onFound = UpdateChoice::kInstall;
  std::optional<UpdateItem> found;
  std::string error;

  void showUserInitiatedUpdateCheck(std::function<void()>) override { steps.push_back("checking"); }
  void showUpdateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) override {
    steps.push_back("found " + item.version);
    found = item;
    reply(onFound);
  }
  void showUpdateNotFound(const std::string& m, std::function<void()> ack) override {
    steps.push_back("not found: " + m);
    ack();
  }
  void showUpdaterError(const std::string& m, std::function<void()> ack) override {
    steps.push_back("error");
    error = m;
    ack();
  }
  void showDownloadInitiated(std::function<void()>) override { steps.push_back("downloading"); }
  void showDownloadExpectedLength(int64_t) override { steps.push_back("length"); }
  void showDownloadReceived(int64_t) override {
    // Repeated progress reports collapse into one "received", so the expected step list does not
    // depend on how many chunks the download arrives in.
    if (steps.empty() || steps.back() != "received") steps.push_back("received");
  }
  void showExtractionStarted() override { steps.push_back("extracting"); }
  void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override {
    steps.push_back("ready");
    reply(UpdateChoice::kInstall);
  }
  void showInstallingUpdate() override { steps.push_back("installing"); }
  void showUpdateInstalledAndRelaunched(std::function<void()> ack) override {
    steps.push_back("installed");
    ack();
  }
  void showUpdateInFocus() override { steps.push_back("focus"); }
  void dismissUpdateInstallation() override { steps.push_back("dismissed"); }
};

// A framework whose sessions the test opens and closes.
class FakeFramework final : public UpdateFramework {
 public:
  explicit FakeFramework(Status startResult = ok()) : startResult_(std::move(startResult)) {}
  Status start() override { return startResult_; }
  bool sessionInProgress() const override { return session; }
  // As with a real framework, no check can start during a session.
  bool canCheck() const override { return able && !session; }
  void checkForUpdates() override { ++checks; }
  bool session = false;
  bool able = true;
  int checks = 0;

 private:
  Status startResult_;
};

struct UpdaterFixture {
  FakeClock clock;
  RecordingDriver standard;
  std::vector<std::string> lines;
  // Posted functions are kept, not run, so each test chooses when a posted installation happens.
  std::vector<std::function<void()>> posted;
  FakeFramework* fw = nullptr;
  // startResult is captured by value; fw points at the framework the updater owns and is valid
  // only while that updater lives.
  std::unique_ptr<AppUpdater> make(Status startResult = ok()) {
    return std::make_unique<AppUpdater>(
        [&, startResult](UserDriver&, UpdaterDelegate&) {
          auto f = std::make_unique<FakeFramework>(startResult);
          fw = f.get();
          return f;
        },
        standard, [this](std::function<void()> f) { posted.push_back(std::move(f)); }, clock,
        [this](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST(AppUpdater, KicksAreSilentSpacedAndNeverDuringASession) {
  UpdaterFixture f;
  auto u = f.make();
  // With no earlier attempt, the first kick proceeds and turns silent on.
  u->kick();
  EXPECT_EQ(f.fw->checks, 1);
  EXPECT_TRUE(u->driver().silent);
  u->driver().dismissUpdateInstallation();  // the silent session ends
  EXPECT_FALSE(u->driver().silent);
  f.clock.advance(599s);
  u->kick();
  EXPECT_EQ(f.fw->checks, 1);  // 599 s after the first: nothing
  f.clock.advance(1s);
  u->kick();
  EXPECT_EQ(f.fw->checks, 2);  // 600 s: another
  u->driver().dismissUpdateInstallation();

  // A session of the owner's: a kick leaves it and its windows alone.
  f.clock.advance(1h);
  u->checkForUpdates();
  EXPECT_EQ(f.fw->checks, 3);
  // With a session under way, kick returns before any other test, leaving silent false so the
  // owner's session keeps its windows.
  f.fw->session = true;
  u->kick();
  EXPECT_EQ(f.fw->checks, 3);
  EXPECT_FALSE(u->driver().silent);
  f.fw->session = false;
  // A framework that cannot check now: the kick does not count as an attempt.
  f.fw->able = false;
  // Refused before the attempt is recorded; the next kick at the same moment still runs, which it
  // could not if this one had counted.
  u->kick();
  f.fw->able = true;
  u->kick();
  EXPECT_EQ(f.fw->checks, 4);
  // The owner's check right after a silent one gets windows.
  EXPECT_TRUE(u->driver().silent);
  // The fake has no session open, so the owner's check clears silent.
  u->checkForUpdates();
  EXPECT_FALSE(u->driver().silent);
  // None of these paths write a log line.
  EXPECT_TRUE(f.lines.empty());
}

TEST(AppUpdater, AFrameworkThatFailsToStartIsLoggedOnceAndChecksNothing) {
  UpdaterFixture f;
  auto u = f.make(fail(Error("no bundle here")));
  // The factory still ran, so f.fw exists and shows below that neither call reached it.
  EXPECT_THAT(f.lines, ElementsAre("Calvex: the update framework failed to start: no bundle here"));
  EXPECT_FALSE(u->canCheck());
  EXPECT_EQ(u->notice(), "no bundle here");
  u->checkForUpdates();
  u->kick();
  EXPECT_EQ(f.fw->checks, 0);
  EXPECT_EQ(f.lines.size(), 1u);
}

TEST(DirectiveUserDriver, SilentAnswersItselfOtherwiseForwards) {
  RecordingDriver standard;
  std::vector<std::string> lines;
  DirectiveUserDriver d(standard, [&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::string> answers;
  auto choice = [&](UpdateChoice c) { answers.push_back(c == UpdateChoice::kInstall ? "install" : "dismiss"); };
  auto ack = [&] { answers.push_back("ack"); };

  // Every step while silent: only replies and acknowledgements get answers, in call order, and the
  // progress steps are swallowed.
  d.silent = true;
  d.showUserInitiatedUpdateCheck([] {});
  d.showUpdateFound(itemOf("0.15.0"), choice);
  d.showUpdateFound(itemOf("0.15.0", true), choice);
  d.showDownloadInitiated([] {});
  d.showDownloadExpectedLength(5);
  d.showDownloadReceived(5);
  d.showExtractionStarted();
  d.showReadyToInstallAndRelaunch(choice);
  d.showInstallingUpdate();
  d.showUpdateInstalledAndRelaunched(ack);
  d.showUpdateNotFound("up to date", ack);
  d.showUpdaterError("bad signature", ack);
  d.showUpdateInFocus();
  // In order: found gives install, the information-only item gives dismiss, ready gives install,
  // and installed, not found and the error are each acknowledged.
  EXPECT_THAT(answers, ElementsAre("install", "dismiss", "install", "ack", "ack", "ack"));
  EXPECT_THAT(lines, ElementsAre("Calvex: directed update failed: bad signature"));
  EXPECT_TRUE(standard.steps.empty());  // no window at all
  d.dismissUpdateInstallation();         // the end of a session always reaches the windows
  EXPECT_THAT(standard.steps, ElementsAre("dismissed"));
  EXPECT_FALSE(d.silent);

  // No longer silent, so steps reach the standard driver, and a forwarded error is not logged by
  // this driver.
  d.showUpdateFound(itemOf("0.15.0"), choice);
  d.showUpdaterError("bad signature", ack);
  EXPECT_THAT(standard.steps, ElementsAre("dismissed", "found 0.15.0", "error"));
  EXPECT_EQ(lines.size(), 1u);
}

TEST(InstallAtOnceDelegate, PostsTheInstallationAndTakesOver) {
  std::vector<std::function<void()>> posted;
  std::vector<std::string> lines;
  InstallAtOnceDelegate d([&](std::function<void()> f) { posted.push_back(std::move(f)); },
                          [&](std::string_view l) { lines.emplace_back(l); });
  bool installed = false;
  // True tells the framework that the delegate owns the timing; installNow waits in posted until
  // the test runs it.
  EXPECT_TRUE(d.willInstallOnQuit(itemOf("0.15.0"), [&] { installed = true; }));
  EXPECT_FALSE(installed);  // the answer returns first
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_TRUE(installed);
  EXPECT_THAT(lines, ElementsAre("Calvex: update 0.15.0 staged \xe2\x80\x94 installing and relaunching now "
                                 "(menu-bar apps never quit)"));
}

// The tray's updater over the bundle core: a Linux bundle 0.14.0 at
// <tmp>/apps/calvex, a feed and archive served on loopback.
class BundleFrameworkTest : public ::testing::Test {
 protected:
  BundleFrameworkTest() {
    // The bundle at root_ starts at 0.14.0, and the default feed offers a 0.15.0 archive.
    fs::create_directories(data_);
    bt::writeLinuxBundle(root_, "0.14.0");
    serve(bt::linuxBundleTar("calvex", "0.15.0"));
  }
  void serve(const archive::testing::TarGz& tar, int64_t length = -1, std::string version = "0.15.0") {
    // The signature covers the exact archive bytes. A length of -1 announces the real size, and
    // any other value goes into the feed as given.
    archive_ = tar.bytes();
    signature_ = key_.sign(archive_);
    item_ = fmt::format(
        R"(<item><title>Calvex</title><sp:version>{}</sp:version><description>Faster loads</description>
<enclosure url="{}" length="{}" sp:edSignature="{}"/></item>)",
        version, server_.url("/archive"), length < 0 ? static_cast<int64_t>(archive_.size()) : length, signature_);
  }
  std::unique_ptr<BundleFramework> make() {
    // The bundle's manifest names this feed and key.
    auto version = bundleupdate::LinuxFormat().readEntry(Context(), root_, "version");
    // The version is read back from the bundle on each make, so a make after an installation
    // writes the installed version into the manifest.
    bt::writeFile(joinPath(root_, "calvex-bundle.json"),
                  fmt::format(R"({{"version":"{}","feed_url":"{}","public_key":"{}"}})", version.value_or("?"),
                              server_.url("/appcast.xml"), key_.pub));
    // The pid 4242 names the staging directory checked later; relaunch only records the root
    // instead of starting a process.
    auto fw = std::make_unique<BundleFramework>(
        BundleFrameworkOptions{.bundleRoot = root_,
                               .format = std::make_shared<bundleupdate::LinuxFormat>(),
                               .dataDir = data_,
                               .ui = &ui_,
                               .client = &client_,
                               .runner = &process::testing::hostRunner(),
                               .pid = 4242,
                               .relaunch = [this](const std::string& r) { relaunched_.push_back(r); },
                               .log = [this](std::string_view l) { lines_.emplace_back(l); }},
        driver_, delegate_);
    EXPECT_TRUE(fw->start());
    // The lock file stays once made; make it now so trees compare whole.
    (void)bundleupdate::BundleLock::tryTake(tmp_ / "apps/.calvex-update.lock");
    return fw;
  }
  // One session, run to its end on this thread (the UI thread).
  void session(BundleFramework& fw) {
    driver_.steps.clear();
    // Posted callbacks, the delegate's installation among them, run only inside runUntil, which
    // stops once the framework reports the session over or 20 s have passed.
    fw.checkForUpdates();
    EXPECT_TRUE(fw.sessionInProgress());
    ASSERT_TRUE(ui_.runUntil([&] { return !fw.sessionInProgress(); }));
  }
  int requests(std::string_view path) {
    // The server handler appends from its own thread, so counting takes the same mutex.
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(requests_.begin(), requests_.end(), path));
  }

  bt::TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string root_ = tmp_ / "apps/calvex";
  bt::ReleaseKey key_;
  std::string archive_, signature_, item_;
  // Declared before delegate_, which posts to it.
  testing::TestUi ui_;
  http::Client client_;
  RecordingDriver driver_;
  std::vector<std::string> lines_;
  std::vector<std::string> relaunched_;
  InstallAtOnceDelegate delegate_{[this](std::function<void()> f) { ui_.post(std::move(f)); },
                                  [this](std::string_view l) { lines_.emplace_back(l); }};
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last, so it starts after the members its handler uses and is destroyed before them.
  // The handler reads item_ and archive_ at request time, so serve() between sessions changes what
  // the next session sees.
  ht::TestServer server_{[this](const auto& req, ht::tcp::socket& sock) {
    std::string path(req.target());
    {
      std::lock_guard lk(mu_);
      requests_.push_back(path);
    }
    if (path == "/appcast.xml") {
      ht::writeRaw(sock, ht::answer(200, fmt::format(R"(<rss xmlns:sp="{}"><channel>{}</channel></rss>)",
                                                     bundleupdate::kAppcastNamespace, item_)));
    } else if (path == "/archive") {
      ht::writeRaw(sock, ht::answer(200, archive_));
    } else {
      // Any other path gets a 404.
      ht::writeRaw(sock, ht::answer(404, ""));
    }
  }};
};

TEST_F(BundleFrameworkTest, FindsInstallsAtOnceAndRelaunches) {
  auto fw = make();
  EXPECT_EQ(fw->currentVersion(), "0.14.0");
  session(*fw);
  // There is no "ready" step: the delegate takes over once the release is staged, so the owner is
  // never asked to install.
  EXPECT_THAT(driver_.steps, ElementsAre("checking", "found 0.15.0", "downloading", "length", "received",
                                         "extracting", "installing", "installed", "dismissed"));
  ASSERT_TRUE(driver_.found);
  EXPECT_EQ(driver_.found->notes, "Faster loads");
  EXPECT_EQ(driver_.found->currentVersion, "0.14.0");
  EXPECT_EQ(bt::readText(joinPath(root_, "bin/CalvexMenuBar")), "tray 0.15.0");
  // The replaced bundle is kept beside the new one as .previous, and the staging directory named
  // by the pid is gone.
  EXPECT_EQ(bt::readText(joinPath(root_ + ".previous", "bin/CalvexMenuBar")), "tray 0.14.0");
  EXPECT_THAT(relaunched_, ElementsAre(root_));
  EXPECT_FALSE(fs::exists(tmp_ / "apps/.calvex-update-staging-4242"));
  EXPECT_EQ(bundleupdate::ReadPending(data_), std::nullopt);  // the agent's marker is the agent's

  // The relaunched app removes the bundle it replaced, and finds nothing newer.
  fw.reset();
  // A fresh framework plays the relaunched app, here with no agent marker pending, unlike
  // TheAgentsUpdateComesFirst, and its start removes .previous.
  fw = make();
  EXPECT_EQ(fw->currentVersion(), "0.15.0");
  EXPECT_FALSE(fs::exists(root_ + ".previous"));
  session(*fw);
  EXPECT_THAT(driver_.steps, ElementsAre("checking", "not found: You're up to date.", "dismissed"));
}

TEST_F(BundleFrameworkTest, TheOwnerMayDecline) {
  auto fw = make();
  driver_.onFound = UpdateChoice::kDismiss;
  auto before = bt::tree(tmp_ / "apps");
  session(*fw);
  EXPECT_THAT(driver_.steps, ElementsAre("checking", "found 0.15.0", "dismissed"));
  // Declining at the found step stops before the download: the archive is never requested and the
  // tree is unchanged.
  EXPECT_EQ(requests("/archive"), 0);
  EXPECT_EQ(bt::tree(tmp_ / "apps"), before);
  EXPECT_TRUE(relaunched_.empty());
}

TEST_F(BundleFrameworkTest, RefusedReleasesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string want;
  } cases[] = {
      {"bad signature", [&] { serve(bt::linuxBundleTar("calvex", "0.15.0")); item_ = withSignature(item_, key_.sign("other")); },
       "bundleupdate: Sparkle EdDSA signature of the archive is invalid"},
      {"wrong length", [&] { serve(bt::linuxBundleTar("calvex", "0.15.0"), 12); },
       "bundleupdate: archive length"},
      {"old release relabelled", [&] { serve(bt::linuxBundleTar("calvex", "0.13.0")); },
       "stage: staged bundle declares version \"0.13.0\", expected \"0.15.0\""},
      {"escaping entry", [&] { serve(bt::linuxBundleTar("calvex", "0.15.0").file("../../../outside", "x")); },
       "stage: tar.gz extract"},
      {"agent of another version", [&] { serve(bt::linuxBundleTar("calvex", "0.15.0", "0.15.0-dev")); },
       "stage: staged agent reported \"0.15.0-dev\", expected \"0.15.0\""},
  };
  // One framework serves every case. Each setUp replaces the served release before the next
  // session, and each refusal must end with an error and a dismissal, leave the apps tree as it
  // was, and create no tmp_/outside.
  auto fw = make();
  auto before = bt::tree(tmp_ / "apps");
  for (const auto& c : cases) {
    c.setUp();
    session(*fw);
    EXPECT_THAT(driver_.steps, ::testing::Contains("error")) << c.name;
    EXPECT_THAT(driver_.error, HasSubstr(c.want)) << c.name;
    EXPECT_EQ(driver_.steps.back(), "dismissed") << c.name;
    EXPECT_EQ(bt::tree(tmp_ / "apps"), before) << c.name;
    EXPECT_FALSE(fs::exists(tmp_ / "outside")) << c.name;
  }
  EXPECT_TRUE(relaunched_.empty());
}

TEST_F(BundleFrameworkTest, TheAgentsUpdateComesFirst) {
  auto fw = make();
  // The agent's bundle on probation: its retained bundle must stay.
  bt::writeLinuxBundle(root_ + ".previous", "0.13.0");
  // A pending marker that names the retained .previous bundle.
  ASSERT_TRUE(bundleupdate::WritePending(data_, {"0.14.0", "0.13.0", root_ + ".previous", 1, 1}));
  // A second framework started while the marker is pending leaves .previous in place, unlike the
  // relaunch in FindsInstallsAtOnceAndRelaunches.
  auto again = make();  // a start does not remove it either
  EXPECT_TRUE(fs::exists(root_ + ".previous"));
  session(*again);
  // The session is refused before the feed is fetched.
  EXPECT_EQ(driver_.error, kMsgAwaitingCommit);
  EXPECT_EQ(requests("/appcast.xml"), 0);
  bundleupdate::ClearPending(data_);

  // The agent's updater at work: it holds the lock.
  auto lock = bundleupdate::BundleLock::tryTake(tmp_ / "apps/.calvex-update.lock");
  // While this lock is alive, the session fails with the lock message, again without fetching the
  // feed, and the tray binary stays at 0.14.0.
  ASSERT_TRUE(lock && *lock);
  session(*again);
  EXPECT_EQ(driver_.error, kMsgLockHeld);
  EXPECT_EQ(requests("/appcast.xml"), 0);
  EXPECT_EQ(bt::readText(joinPath(root_, "bin/CalvexMenuBar")), "tray 0.14.0");
}

}  // namespace
}  // namespace calvex::menubar
