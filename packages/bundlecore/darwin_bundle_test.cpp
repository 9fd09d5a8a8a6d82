/*
 * Tests the macOS bundle format against the fake pgrep, plutil and ditto from tests/fakes. The
 * fakes log their arguments and, through FAKE_* environment variables, report a running tray or
 * fail with given text. DarwinBundle gives each test a scratch directory, the fake tools and a
 * DarwinFormat run by the host runner and the real clock. DarwinStage adds an installed 0.14.0 app
 * and a BundleSwapper over it with pid 77. Zips are built in memory, so each case states its
 * entries directly, and the tests check the resulting files, logs and error messages.
 */
#include "packages/process/process_testing.h"
#include "packages/bundlecore/darwin_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/archive/extract.h"
#include "packages/telemetry/log_lines_testing.h"
#include "packages/bundlecore/bundlecore_testing.h"
#include "packages/bundlecore/swapper.h"

namespace calvex::bundleupdate {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::TempDir;

// The fake tools by name, found first on PATH.
const Tools kFakeTools{.pgrep = "pgrep", .plutil = "plutil", .ditto = "ditto"};

// Writes each entry as a string key in one dict, in the map's sorted key order. Values go in
// unescaped, so leading spaces or a newline reach plutil exactly as written.
std::string plist(const std::map<std::string, std::string>& entries) {
  std::string body;
  for (const auto& [k, v] : entries)
    body += fmt::format("  <key>{}</key>\n  <string>{}</string>\n", k, v);
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
{}</dict>
</plist>
)",
                     body);
}

// A zip of the app "<name>" of version, its agent reporting agentVersion.
testing::Zip appZip(testing::Zip z, std::string_view name, std::string_view version,
                    std::string_view agentVersion = "") {
  // Directories are added before the files, and the agent, tray app and Info.plist sit at the
  // paths DarwinFormat requires. z is taken by value, so one zip can be passed through a second
  // call to hold two apps.
  std::string app(name);
  z.dir(app + "/")
      .dir(app + "/Contents/")
      .dir(app + "/Contents/MacOS/")
      .dir(app + "/Contents/Resources/");
  z.file(app + "/Contents/Resources/calvex",
         testing::agentScript(agentVersion.empty() ? version : agentVersion), 0755);
  z.file(app + "/Contents/MacOS/CalvexMenuBar", "tray " + std::string(version), 0755);
  z.file(app + "/Contents/Info.plist", plist({{"CFBundleVersion", std::string(version)}}));
  return z;
}

class DarwinBundle : public ::testing::Test {
 protected:
  // Declared first, so PATH already holds the fakes when the format is built. Because members are
  // destroyed in reverse order, PATH is restored last, after tmp_ is removed.
  testing::FakeTools tools_{{"FAKE_PLUTIL_LOG", "FAKE_DITTO_LOG", "FAKE_DITTO_FAIL",
                             "FAKE_PGREP_LOG", "FAKE_PGREP_RUNNING"}};
  TempDir tmp_;
  std::shared_ptr<DarwinFormat> format_ =
      std::make_shared<DarwinFormat>(process::testing::hostRunner(), realClock(), kFakeTools);
  // The installed app's path; nothing exists there until a test or DarwinStage::SetUp writes it.
  std::string app_ = tmp_ / "Applications/Calvex.app";
};

// Checks that the root is cut at the first ".app" directory followed by Contents, so a nested app
// resolves to the outer one. A .app with no Contents after it, or a suffix such as ".application",
// gives no root.
TEST_F(DarwinBundle, BundleRootIsThePathUpToTheFirstAppContents) {
  EXPECT_EQ(BundleRoot("/Applications/Calvex.app/Contents/Resources/calvex"),
            "/Applications/Calvex.app");
  EXPECT_EQ(BundleRoot("/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x"), "/A/Outer.app");
  EXPECT_EQ(BundleRoot("/usr/local/bin/calvex"), std::nullopt);
  EXPECT_EQ(BundleRoot("/A/Calvex.app/calvex"), std::nullopt);
  EXPECT_EQ(BundleRoot("/A/Calvex.application/Contents/x"), std::nullopt);
}

TEST_F(DarwinBundle, FeedInfoReadsBothEntriesAndRefusesPlaceholders) {
  const std::string info = app_ + "/Contents/Info.plist";
  const std::string key = testing::ReleaseKey().pub;
  Context ctx;
  // Rewrites Info.plist with exactly these entries before each read, so the cases do not affect
  // one another.
  auto feedWith = [&](std::map<std::string, std::string> entries) {
    testing::writeFile(info, plist(entries));
    return feedInfo(ctx, *format_, app_);
  };

  testing::FakeTools::set("FAKE_PLUTIL_LOG", tmp_ / "plutil.log");
  auto ok = feedWith({{"SUFeedURL", " https://dl.example/appcast.xml\n"}, {"SUPublicEDKey", key}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->URL, "https://dl.example/appcast.xml");
  EXPECT_EQ(ok->PublicKey, key);
  // Each key is read with its own plutil run on the same Info.plist, the feed first.
  EXPECT_EQ(
      testing::readText(tmp_ / "plutil.log"),
      fmt::format("-extract SUFeedURL raw -o - {0}\n-extract SUPublicEDKey raw -o - {0}\n", info));

  auto noFeed = feedWith({{"SUPublicEDKey", key}});
  ASSERT_FALSE(noFeed);
  // A missing key surfaces as plutil's failure, including its exit status. A value of only spaces
  // is refused as empty after trimming.
  EXPECT_THAT(noFeed.error().message(),
              StartsWith(fmt::format("no SUFeedURL in {}: exit status 1", info)));
  auto emptyFeed = feedWith({{"SUFeedURL", " "}, {"SUPublicEDKey", key}});
  ASSERT_FALSE(emptyFeed);
  EXPECT_EQ(emptyFeed.error().message(), fmt::format("no SUFeedURL in {}: empty value", info));

  // The empty value, the named placeholder and the padded one must all give the same error as a
  // missing key.
  const std::string untrusted = "no trusted SUPublicEDKey in the bundle (placeholder or missing)";
  // A placeholder is refused even when it would decode as base64.
  for (std::string k : {std::string(""), std::string("__SPARKLE_KEY__"),
                        std::string("__AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")}) {
    auto r = feedWith({{"SUFeedURL", "https://x"}, {"SUPublicEDKey", k}});
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().message(), untrusted);
  }
  auto noKey = feedWith({{"SUFeedURL", "https://x"}});
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), untrusted);
}

TEST_F(DarwinBundle, GUICheckAsksPgrepForTheUsersTrayApp) {
  testing::FakeTools::set("FAKE_PGREP_LOG", tmp_ / "pgrep.log");
  testing::FakeTools::set("FAKE_PGREP_RUNNING", tmp_ / "running");
  Context ctx;
  // The fake reports a running tray only while the file named by FAKE_PGREP_RUNNING exists. Both
  // calls log the same exact-name query for uid 501.
  EXPECT_FALSE(guiRunning(ctx, process::testing::hostRunner(), realClock(), "pgrep", 501));
  testing::writeFile(tmp_ / "running", "");
  EXPECT_TRUE(guiRunning(ctx, process::testing::hostRunner(), realClock(), "pgrep", 501));
  EXPECT_EQ(testing::readText(tmp_ / "pgrep.log"),
            "-x -U 501 CalvexMenuBar\n-x -U 501 CalvexMenuBar\n");
  // A pgrep that cannot run reports no tray.
  EXPECT_FALSE(guiRunning(ctx, process::testing::hostRunner(), realClock(), "no-such-pgrep", 501));
}

TEST_F(DarwinBundle, ZipEntriesAreCheckedBeforeDittoRuns) {
  using testing::Zip;
  // A null kind means the zip must pass. Otherwise the error must be of that kind, which is
  // checked with is().
  struct Case {
    const char* name;
    Zip zip;
    const ErrorKind* kind;  // nullptr: accepted
  } cases[] = {
      {"plain app", appZip(Zip(), "Calvex.app", "1"), nullptr},
      {"link inside",
       Zip().dir("A.app/").symlink("A.app/Current", "Versions/A").symlink("A.app/up", "../A.app/x"),
       nullptr},
      {"climbing name", Zip().file("A.app/../../evil", "x"), &archive::kErrIllegalPath},
      {"climbing after clean", Zip().file("A.app/x/../../../evil", "x"), &archive::kErrIllegalPath},
      {"absolute name", Zip().file("/tmp/evil", "x"), &archive::kErrIllegalPath},
      {"dot only", Zip().dir("./"), &archive::kErrIllegalPath},
      {"absolute link", Zip().symlink("A.app/l", "/etc"), &archive::kErrLinkNotAllowed},
      {"climbing link", Zip().symlink("A.app/l", "../../etc"), &archive::kErrLinkNotAllowed},
      {"empty link", Zip().symlink("A.app/l", ""), &archive::kErrLinkNotAllowed},
      // Writing through a link the archive itself made.
      {"entry beneath a link", Zip().symlink("A.app/l", "sub").file("A.app/l/f", "x"),
       &archive::kErrIllegalPath},
  };
  // Each case overwrites the same case.zip before it is checked.
  for (const auto& c : cases) {
    std::string path = tmp_ / "case.zip";
    testing::writeFile(path, c.zip.bytes());
    auto st = checkZipEntries(path);
    if (!c.kind) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(is(st.error(), *c.kind)) << c.name << ": " << st.error().message();
  }
  // Neither an empty file nor a file holding only a local-header signature can be read as a zip.
  for (std::string junk : {std::string(""), std::string("PK\x03\x04 not really a zip")}) {
    testing::writeFile(tmp_ / "junk.zip", junk);
    EXPECT_FALSE(checkZipEntries(tmp_ / "junk.zip"));
  }
}

struct StagedCase {
  testing::Zip zip;
  std::string want;  // the staged bundle's last element, or the error's start
};

class DarwinStage : public DarwinBundle {
 protected:
  // Installs a complete 0.14.0 bundle: Info.plist, agent and tray app.
  void SetUp() override {
    testing::writeFile(app_ + "/Contents/Info.plist", plist({{"CFBundleVersion", "0.14.0"}}));
    testing::writeFile(app_ + "/Contents/Resources/calvex", testing::agentScript("0.14.0"), 0755);
    testing::writeFile(app_ + "/Contents/MacOS/CalvexMenuBar", "tray 0.14.0", 0755);
  }
  // pid 77 names the staging directory .calvex-update-staging-77 beside the app, which the tests
  // look for.
  BundleSwapper swapper_{SwapperOptions{.root = app_, .format = format_, .runner = &process::testing::hostRunner(), .pid = 77}};
};

TEST_F(DarwinStage, UnpacksWithDittoAndTakesTheFirstApp) {
  testing::FakeTools::set("FAKE_DITTO_LOG", tmp_ / "ditto.log");
  // Two applications: the one first in name order is staged.
  auto zip = appZip(appZip(testing::Zip(), "Zed.app", "0.15.0"), "Calvex.app", "0.15.0");
  Context ctx;
  auto staged = swapper_.Stage(ctx, zip.dir("Readme/").bytes(), "0.15.0");
  ASSERT_TRUE(staged) << staged.error().message();
  const std::string staging = tmp_ / "Applications/.calvex-update-staging-77";
  EXPECT_EQ(*staged, staging + "/extracted/Calvex.app");
  EXPECT_EQ(testing::readText(tmp_ / "ditto.log"),
            fmt::format("-x -k {0}/update.zip {0}/extracted\n", staging));
  // The downloaded archive is gone once staging succeeds.
  EXPECT_FALSE(fileExists(staging + "/update.zip"));

  // Swap moves the installed app to ".previous", puts the staged one in its place and removes the
  // staging directory.
  auto previous = swapper_.Swap(*staged);
  ASSERT_TRUE(previous) << previous.error().message();
  EXPECT_EQ(*previous, app_ + ".previous");
  EXPECT_EQ(testing::readText(app_ + "/Contents/MacOS/CalvexMenuBar"), "tray 0.15.0");
  EXPECT_EQ(testing::readText(app_ + ".previous/Contents/MacOS/CalvexMenuBar"), "tray 0.14.0");
  EXPECT_FALSE(fileExists(staging));
}

TEST_F(DarwinStage, FailuresCleanUpTheStagingDirectory) {
  struct Case {
    const char* name;
    std::string zip;
    std::string dittoFails;
    std::string want;
  } cases[] = {
      {"ditto fails", appZip(testing::Zip(), "Calvex.app", "0.15.0").bytes(), "boom\n",
       "ditto extract: exit status 1: boom"},
      {"no application", testing::Zip().file("Calvex/readme", "x").bytes(), "",
       "no .app bundle found in the update archive"},
      {"plist missing",
       testing::Zip()
           .file("Calvex.app/Contents/Resources/calvex", testing::agentScript("0.15.0"), 0755)
           .file("Calvex.app/Contents/MacOS/CalvexMenuBar", "t", 0755)
           .bytes(),
       "", "staged bundle incomplete: stat "},
      {"relabelled old release", appZip(testing::Zip(), "Calvex.app", "0.13.0").bytes(), "",
       "staged bundle declares version \"0.13.0\", expected \"0.15.0\""},
      {"agent of another version",
       appZip(testing::Zip(), "Calvex.app", "0.15.0", "0.15.0-rc1").bytes(), "",
       "staged agent reported \"0.15.0-rc1\", expected \"0.15.0\""},
      {"escaping entry", testing::Zip().file("../evil", "x").bytes(), "", "extract: illegal path"},
  };
  for (const auto& c : cases) {
    // FAKE_DITTO_FAIL makes the fake ditto print its value and exit 1. It is unset right after
    // Stage so it cannot reach the next case.
    if (!c.dittoFails.empty()) testing::FakeTools::set("FAKE_DITTO_FAIL", c.dittoFails);
    Context ctx;
    auto staged = swapper_.Stage(ctx, c.zip, "0.15.0");
    ::unsetenv("FAKE_DITTO_FAIL");
    ASSERT_FALSE(staged) << c.name;
    // The failures come from ditto, from finding the app, from the required paths, from the
    // declared version, from the agent's report and from the entry check. Every one of them must
    // leave no staging directory and no escaped file.
    EXPECT_THAT(staged.error().message(), StartsWith(c.want)) << c.name;
    EXPECT_FALSE(fileExists(tmp_ / "Applications/.calvex-update-staging-77")) << c.name;
    // "../evil" would land one level above its directory, so both tmp_ and Applications are
    // checked for it.
    EXPECT_FALSE(fileExists(tmp_ / "evil")) << c.name;
    EXPECT_FALSE(fileExists(tmp_ / "Applications/evil")) << c.name;
  }
}

TEST_F(DarwinStage, PlatformResolvesLinksToTheBundle) {
  // The agent reached through a link outside the bundle.
  fs::create_directories(tmp_ / "bin");
  // The agent is reached through a link outside the bundle, so the bundle can only be found after
  // the link is resolved.
  fs::create_symlink(app_ + "/Contents/Resources/calvex", tmp_ / "bin/calvex");
  auto p = newPlatformFor(format_, tmp_ / "bin/calvex", telemetry::Logger(),
                          PlatformOptions{.runner = &process::testing::hostRunner(), .tools = kFakeTools, .uid = 501, .pid = 77});
  ASSERT_TRUE(p) << p.error().message();
  // Compared with the canonical app path because the temp directory may itself lie under a link.
  EXPECT_EQ(p->BundlePath, fs::canonical(app_).string());
  EXPECT_EQ(p->keyEntry, "SUPublicEDKey");

  auto outside =
      newPlatformFor(format_, tmp_ / "nowhere/calvex", telemetry::Logger(), PlatformOptions{.runner = &process::testing::hostRunner()});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "agent executable is not inside an .app bundle");
}

}  // namespace
}  // namespace calvex::bundleupdate
