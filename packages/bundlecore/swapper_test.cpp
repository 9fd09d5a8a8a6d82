/*
 * Tests BundleSwapper end to end on a real temporary directory with a Linux bundle format and the
 * host command runner. Each test builds an installed 0.14.0 bundle through Installed, stages
 * archives built in memory or by the packaging script, and checks the files left behind. Covered
 * cases: the staged path and staging cleanup, retained-bundle replacement, bundle choice by name
 * order, a table of rejected archives that must leave the directory tree unchanged, Abort, and a
 * failed exchange. exchangePaths, removeDeadStaging and BundleLock are tested on their own.
 */
#include "packages/process/process_testing.h"
#include "packages/bundlecore/swapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include "packages/archive/extract.h"
#include "packages/telemetry/log_lines_testing.h"
#include "packages/bundlecore/bundlecore_testing.h"
#include "packages/bundlecore/linux_bundle.h"

namespace calvex::bundleupdate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::tree;

// The pid passed to the swapper, which fixes the staging directory name that staging() builds.
constexpr pid_t kPID = 4242;

// An installed Linux bundle of version 0.14.0 at <tmp>/apps/calvex.
struct Installed {
  TempDir tmp;
  std::string apps = tmp / "apps";
  std::string root = joinPath(apps, "calvex");
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  // Logs go to lines, and the format runs its tools on the host, so unpacking and the agent
  // self-check really execute.
  BundleSwapper swapper{SwapperOptions{.root = root,
                                       .log = telemetry::newLoggerTo("debug", {lines}),
                                       .format = std::make_shared<LinuxFormat>(),
                                       .runner = &process::testing::hostRunner(),
                                       .pid = kPID}};
  Installed() { testing::writeLinuxBundle(root, "0.14.0"); }
  // Spelled out literally so the test also pins the staging prefix and the use of kPID.
  std::string staging() const { return joinPath(apps, ".calvex-update-staging-4242"); }
  // What the parent directory holds besides the installed bundle.
  std::vector<std::string> besides() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps)) {
      if (e.path().filename() != "calvex") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(BundleSwapper, StagesBesideTheBundleAndExchangesItIn) {
  Installed in;
  // Snapshot to show that Stage leaves the installed bundle untouched.
  auto before = tree(in.root);
  std::string archive = testing::linuxBundleTar("calvex-0.15.0", "0.15.0").bytes();
  Context ctx;
  auto staged = in.swapper.Stage(ctx, archive, "0.15.0");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(in.swapper.stagingDir(), in.staging());
  EXPECT_EQ(*staged, joinPath(in.staging(), "extracted/calvex-0.15.0"));
  // The archive is gone once unpacked; the bundle is complete.
  EXPECT_THAT(tree(in.staging()),
              ::testing::Contains(::testing::Key("extracted/calvex-0.15.0/bin/calvex")));
  // The downloaded archive was written as "update.tar.gz" and removed after unpacking.
  EXPECT_FALSE(fileExists(joinPath(in.staging(), "update.tar.gz")));
  EXPECT_EQ(tree(in.root), before);

  auto previous = in.swapper.Swap(*staged);
  ASSERT_TRUE(previous) << previous.error().message();
  EXPECT_EQ(*previous, in.root + ".previous");
  // The retained bundle is exactly the old installed tree, so the exchange moved it without
  // changes.
  EXPECT_EQ(tree(*previous), before);
  // The tray file's text identifies which release is now at root.
  EXPECT_EQ(testing::readText(joinPath(in.root, "bin/CalvexMenuBar")), "tray 0.15.0");
  // Only the installed and the retained bundle are left.
  EXPECT_EQ(in.besides(), std::vector<std::string>{"calvex.previous"});
  // A successful swap forgets the staging directory.
  EXPECT_EQ(in.swapper.stagingDir(), "");
}

TEST(BundleSwapper, ASecondSwapReplacesAnOldRetainedBundle) {
  Installed in;
  // A 0.13.0 bundle already at the retained name must be replaced, leaving the 0.14.0 bundle that
  // was installed there.
  testing::writeLinuxBundle(in.root + ".previous", "0.13.0");
  Context ctx;
  auto staged =
      in.swapper.Stage(ctx, testing::linuxBundleTar("calvex", "0.15.0").bytes(), "0.15.0");
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(in.swapper.Swap(*staged));
  EXPECT_EQ(testing::readText(joinPath(in.root + ".previous", "bin/CalvexMenuBar")), "tray 0.14.0");
}

TEST(BundleSwapper, TheFirstBundleInNameOrderIsStaged) {
  Installed in;
  // "b-bundle" is added to the archive first, so choosing "a-bundle" shows selection follows name
  // order, not archive order.
  auto t = testing::linuxBundleTar("b-bundle", "0.15.0");
  // A second bundle whose name sorts first, added after it in the archive.
  t.dir("a-bundle/").file("a-bundle/bin/calvex", testing::agentScript("0.15.0"), 0755);
  t.file("a-bundle/bin/CalvexMenuBar", "tray a", 0755)
      .file("a-bundle/calvex-bundle.json", testing::manifestJSON("0.15.0"));
  // It sorts before both bundles but has no bundle layout, so it must be skipped.
  t.dir("0-not-a-bundle/").file("0-not-a-bundle/readme", "x");
  Context ctx;
  auto staged = in.swapper.Stage(ctx, t.bytes(), "0.15.0");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_THAT(*staged, ::testing::EndsWith("/extracted/a-bundle"));
}

TEST(BundleSwapper, BadArchivesLeaveNothingBehind) {
  using archive::testing::TarGz;
  // The optional agent argument gives the version the agent script reports, letting a case make it
  // differ from the manifest.
  auto bundle = [](std::string_view v, std::string_view agent = "") {
    return testing::linuxBundleTar("calvex", v, agent);
  };
  struct Case {
    const char* name;
    std::string archive;
    std::string wantPrefix;
    const ErrorKind* kind = nullptr;
  } cases[] = {
      {"not an archive", "garbage", "tar.gz extract: "},
      {"climbing name", bundle("0.15.0").file("calvex/../../escaped", "x").bytes(),
       "tar.gz extract: ", &archive::kErrIllegalPath},
      {"absolute name", bundle("0.15.0").file("/tmp/calvex-escaped", "x").bytes(),
       "tar.gz extract: ", &archive::kErrIllegalPath},
      {"link leaving the bundle", bundle("0.15.0").symlink("calvex/lib", "../../..").bytes(),
       "tar.gz extract: ", &archive::kErrLinkNotAllowed},
      // Inside the archive, but beside the bundle once it is moved in.
      {"link to a sibling of the bundle",
       bundle("0.15.0").dir("calvex-data/").symlink("calvex/data", "../calvex-data").bytes(),
       "staged bundle: link data leaves the bundle"},
      {"hard link", bundle("0.15.0").hardlink("calvex/bin/other", "calvex/bin/calvex").bytes(),
       "tar.gz extract: ", &archive::kErrLinkNotAllowed},
      {"no bundle", TarGz().dir("calvex/").file("calvex/bin/calvex", "x").bytes(), "no bundle"},
      {"tray missing",
       TarGz()
           .file("calvex/bin/calvex", testing::agentScript("0.15.0"), 0755)
           .file("calvex/calvex-bundle.json", testing::manifestJSON("0.15.0"))
           .bytes(),
       "staged bundle incomplete: stat "},
      {"agent missing",
       TarGz()
           .file("calvex/bin/CalvexMenuBar", "t", 0755)
           .file("calvex/calvex-bundle.json", testing::manifestJSON("0.15.0"))
           .bytes(),
       "staged bundle incomplete: stat "},
      // An old release relabelled as the new one in the feed.
      {"bundle of another version", bundle("0.13.0").bytes(),
       "staged bundle declares version \"0.13.0\", expected \"0.15.0\""},
      {"agent of another version", bundle("0.15.0", "0.13.0").bytes(),
       "staged agent reported \"0.13.0\", expected \"0.15.0\""},
      // A version that merely contains the release's is another release.
      {"agent version containing it", bundle("0.15.0", "10.15.0.1").bytes(),
       "staged agent reported \"10.15.0.1\", expected \"0.15.0\""},
      {"agent that fails",
       TarGz()
           .file("calvex/bin/calvex", "#!/bin/sh\necho 0.15.0\nexit 3\n", 0755)
           .file("calvex/bin/CalvexMenuBar", "t", 0755)
           .file("calvex/calvex-bundle.json", testing::manifestJSON("0.15.0"))
           .bytes(),
       "staged agent self-check exec: exit status 3"},
      {"agent that is not a program",
       TarGz()
           .file("calvex/bin/calvex", "not a program", 0644)
           .file("calvex/bin/CalvexMenuBar", "t", 0755)
           .file("calvex/calvex-bundle.json", testing::manifestJSON("0.15.0"))
           .bytes(),
       "staged agent self-check exec: "},
  };
  // A fresh Installed per case keeps one case's leftovers from affecting the next.
  for (const auto& c : cases) {
    Installed in;
    // The whole temporary tree, not only root, is compared, so leftover staging directories or
    // stray files fail the case.
    auto before = tree(in.tmp.path);
    Context ctx;
    auto staged = in.swapper.Stage(ctx, c.archive, "0.15.0");
    ASSERT_FALSE(staged) << c.name;
    EXPECT_THAT(staged.error().message(), StartsWith(c.wantPrefix)) << c.name;
    if (c.kind) {
      EXPECT_TRUE(is(staged.error(), *c.kind)) << c.name << ": " << staged.error().message();
    }
    EXPECT_EQ(tree(in.tmp.path), before) << c.name;
    EXPECT_EQ(in.swapper.stagingDir(), "") << c.name;
    // Guards the "absolute name" case: extraction must not have written outside the temporary
    // tree.
    EXPECT_FALSE(fileExists("/tmp/calvex-escaped")) << c.name;
  }
}

// scripts/package builds what the updater stages.
TEST(BundleSwapper, StagesTheArchiveScriptsPackageBuilds) {
  Installed in;
  testing::writeFile(in.tmp / "build/agent", testing::agentScript("0.15.0"), 0755);
  testing::writeFile(in.tmp / "build/tray", "#!/bin/sh\n", 0755);
  Context ctx;
  auto out = process::output(
      process::testing::hostRunner(), ctx,
      process::Command{.name = "bash",
                       .args = {std::string(CALVEX_SOURCE_DIR) + "/scripts/package", "--no-build",
                                "--feed-url", "https://dl.example/appcast.xml", "--public-key",
                                testing::ReleaseKey().pub, "--agent", in.tmp / "build/agent",
                                "--tray", in.tmp / "build/tray", "--out", in.tmp / "dist"}});
  ASSERT_TRUE(out) << out.error().message();
  // The package name includes the machine type from uname, matching what the script is expected to
  // name it.
  std::string archive = in.tmp / fmt::format("dist/calvex-linux-{}-0.15.0.tar.gz", [] {
                          struct utsname u {};
                          ::uname(&u);
                          return std::string(u.machine);
                        }());
  auto bytes = readFile(archive);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto staged = in.swapper.Stage(ctx, *bytes, "0.15.0");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_THAT(*staged, ::testing::EndsWith("/extracted/calvex"));
  LinuxFormat f;
  // The feed URL given to the script must be readable from the staged bundle's feed entry.
  EXPECT_EQ(f.readEntry(ctx, *staged, f.feedEntry()).value_or(""),
            "https://dl.example/appcast.xml");
}

TEST(BundleSwapper, AbortRemovesTheStagingDirectory) {
  Installed in;
  Context ctx;
  auto staged =
      in.swapper.Stage(ctx, testing::linuxBundleTar("calvex", "0.15.0").bytes(), "0.15.0");
  ASSERT_TRUE(staged);
  in.swapper.Abort(*staged);
  // Nothing but the installed bundle remains, so the staging directory is gone.
  EXPECT_EQ(in.besides(), std::vector<std::string>{});
  EXPECT_EQ(in.swapper.stagingDir(), "");
}

TEST(BundleSwapper, AFailedExchangeLeavesTheBundleInPlace) {
  Installed in;
  Context ctx;
  auto staged =
      in.swapper.Stage(ctx, testing::linuxBundleTar("calvex", "0.15.0").bytes(), "0.15.0");
  ASSERT_TRUE(staged);
  auto before = tree(in.root);
  // The installed bundle vanished: there is nothing to exchange with.
  fs::rename(in.root, in.tmp / "elsewhere");
  auto previous = in.swapper.Swap(*staged);
  ASSERT_FALSE(previous);
  EXPECT_THAT(previous.error().message(), StartsWith("exchange bundles: exchange "));
  EXPECT_FALSE(fileExists(in.root));
  // The first rename was rolled back, so no retained bundle is left.
  EXPECT_FALSE(fileExists(in.root + ".previous"));
  // The staged bundle went back to staging, which Abort removes.
  EXPECT_TRUE(fileExists(*staged));
  in.swapper.Abort(*staged);
  EXPECT_EQ(in.besides(), std::vector<std::string>{});
  // The moved-away bundle was not touched by the failed swap.
  EXPECT_EQ(tree(in.tmp / "elsewhere"), before);
}

TEST(ExchangePaths, SwapsTwoDirectoriesAtOnce) {
  TempDir tmp;
  testing::writeFile(tmp / "a/file", "a");
  testing::writeFile(tmp / "b/file", "b");
  ASSERT_TRUE(exchangePaths(tmp / "a", tmp / "b"));
  EXPECT_EQ(testing::readText(tmp / "a/file"), "b");
  EXPECT_EQ(testing::readText(tmp / "b/file"), "a");
  // Exchange requires both paths to exist.
  EXPECT_FALSE(exchangePaths(tmp / "a", tmp / "missing"));
}

TEST(RemoveDeadStaging, OnlyDirectoriesOfProcessesThatAreGone) {
  TempDir tmp;
  // A pid that certainly ended: a child that was reaped.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  // Besides the dead pid: this process's pid, pid 1, a name that does not parse, a plain bundle
  // name, and a name without the prefix; only the first may be removed.
  for (std::string name :
       {fmt::format(".calvex-update-staging-{}", dead),
        fmt::format(".calvex-update-staging-{}", ::getpid()),
        std::string(".calvex-update-staging-1"), std::string(".calvex-update-staging-x"),
        std::string("calvex"), std::string("other-staging-99999999")}) {
    testing::writeFile(joinPath(tmp / name, "extracted/f"), "x");
  }
  auto lines = std::make_shared<telemetry::LogLines>();
  // Exactly one directory, the dead child's, is removed.
  EXPECT_EQ(removeDeadStaging(tmp.path, telemetry::newLoggerTo("debug", {lines})), 1);
  EXPECT_FALSE(fileExists(tmp / fmt::format(".calvex-update-staging-{}", dead)));
  for (std::string name :
       {fmt::format(".calvex-update-staging-{}", ::getpid()),
        std::string(".calvex-update-staging-1"), std::string(".calvex-update-staging-x"),
        std::string("calvex"), std::string("other-staging-99999999")}) {
    EXPECT_TRUE(fileExists(tmp / name)) << name;
  }
}

TEST(BundleLock, OneHolderAtATime) {
  TempDir tmp;
  std::string path = tmp / ".calvex-update.lock";
  auto first = BundleLock::tryTake(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  // Another open file (as another process would have) does not get it.
  auto second = BundleLock::tryTake(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  // Resetting the optional destroys the lock, which closes the descriptor and frees the lock for
  // the next take.
  first->reset();
  auto third = BundleLock::tryTake(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
  // The file cannot be created in a missing directory, which is an error rather than an empty
  // optional.
  EXPECT_FALSE(BundleLock::tryTake(tmp / "missing-dir/lock"));
}

}  // namespace
}  // namespace calvex::bundleupdate
