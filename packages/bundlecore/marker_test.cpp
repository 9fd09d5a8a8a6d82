/*
 * Tests the marker and auto-install files in real temporary directories. They check the exact JSON
 * bytes and file mode of a written marker, round trips, markers without the starts key, rejection
 * of malformed ones, and Commit's rule that only bundleRoot plus ".previous" is ever deleted. The
 * Swapped fixture builds an installed 0.15.0 bundle, a retained 0.14.0 beside it and a matching
 * marker, so each Commit test begins from the state a swap leaves.
 */
#include "packages/bundlecore/marker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/telemetry/log_lines_testing.h"
#include "packages/bundlecore/bundlecore_testing.h"

namespace calvex::bundleupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

// A bundle swapped in: 0.15.0 at <tmp>/apps/calvex, 0.14.0 retained beside
// it, and the marker the swap wrote.
struct Swapped {
  // Members initialise in declaration order, so tmp must come first: data and root are built from
  // it.
  TempDir tmp;
  std::string data = tmp / "data";
  std::string root = tmp / "apps/calvex";
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("debug", {lines});
  Swapped() {
    fs::create_directories(data);
    testing::writeLinuxBundle(root, "0.15.0");
    testing::writeLinuxBundle(root + ".previous", "0.14.0");
    // PreviousPath is root + ".previous", exactly the path Commit derives, so the fixture's marker
    // is one Commit accepts.
    EXPECT_TRUE(WritePending(data, Pending{"0.15.0", "0.14.0", root + ".previous", 1700000000, 0}));
  }
  std::string installed() const { return testing::readText(joinPath(root, "bin/CalvexMenuBar")); }
};

TEST(PendingMarker, ExactFileAndRoundTrip) {
  TempDir tmp;
  Pending p{"0.15.0", "0.14.0", "/Applications/Calvex.app.previous", 1700000000, 2};
  ASSERT_TRUE(WritePending(tmp.path, p));
  EXPECT_EQ(
      testing::readText(tmp / "bundle-update-pending.json"),
      R"({"version":"0.15.0","previous_version":"0.14.0","previous_path":"/Applications/Calvex.app.previous",)"
      R"("installed_at":1700000000,"starts":2})");
  // umask can only be read by setting it, so it is set to 0 and restored at once; with umask 022
  // the expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(tmp / "bundle-update-pending.json").permissions() & fs::perms::all,
            fs::perms(0644 & ~mask));
  EXPECT_EQ(ReadPending(tmp.path), p);
  // A successful write leaves no sibling ".tmp" behind.
  EXPECT_FALSE(fileExists(tmp / "bundle-update-pending.json.tmp"));

  // A marker of the four original keys counts no starts yet.
  testing::writeFile(
      tmp / "bundle-update-pending.json",
      R"({"version":"1","previous_version":"0","previous_path":"/x.previous","installed_at":5})");
  // The missing "starts" key decodes to its default of 0.
  EXPECT_EQ(ReadPending(tmp.path), (Pending{"1", "0", "/x.previous", 5, 0}));
  // Covers an empty file, truncated JSON, a non-object top level and a field of the wrong type;
  // each must read as nullopt.
  for (std::string broken : {"", "{", "[]", R"({"version":5})"}) {
    testing::writeFile(tmp / "bundle-update-pending.json", broken);
    EXPECT_EQ(ReadPending(tmp.path), std::nullopt) << broken;
  }
  ClearPending(tmp.path);
  // Clearing a marker that is already gone must not fail or throw.
  ClearPending(tmp.path);
  EXPECT_EQ(ReadPending(tmp.path), std::nullopt);
}

TEST(Commit, RemovesExactlyTheRetainedBundleThenTheMarker) {
  Swapped s;
  ASSERT_TRUE(Commit(s.data, s.root));
  EXPECT_FALSE(fileExists(s.root + ".previous"));
  EXPECT_EQ(ReadPending(s.data), std::nullopt);
  // The installed bundle is left untouched, so it still reports the new version.
  EXPECT_EQ(s.installed(), "tray 0.15.0");
  // Nothing pending: nothing to do.
  EXPECT_TRUE(Commit(s.data, s.root));
}

TEST(Commit, AMarkerNamingAnotherPathRemovesNothingButItself) {
  // The cases cover the filesystem root, an existing directory the owner needs, a path that
  // resolves to the real retained bundle but is spelled differently, and an unrelated path.
  for (std::string named : {"/", "/home", "apps/calvex.previous", "/etc/x.previous"}) {
    Swapped s;
    if (named == "/home") named = s.tmp / "data";  // an existing directory of the owner's
    if (named == "apps/calvex.previous") named = s.tmp.path + "/apps/../apps/calvex.previous";
    ASSERT_TRUE(WritePending(s.data, Pending{"0.15.0", "0.14.0", named, 1, 0}));
    auto st = Commit(s.data, s.root);
    ASSERT_FALSE(st) << named;
    EXPECT_THAT(st.error().message(), HasSubstr("nothing removed")) << named;
    EXPECT_TRUE(fileExists(s.root + ".previous")) << named;
    // The data directory, named by the "/home" case, survives, and the marker is gone.
    EXPECT_TRUE(fileExists(s.data)) << named;
    EXPECT_EQ(ReadPending(s.data), std::nullopt) << named;
  }
}

TEST(AutoInstall, TheOwnersChoiceIsKept) {
  TempDir tmp;
  EXPECT_EQ(ReadAutoInstall(tmp.path), std::nullopt);
  ASSERT_TRUE(WriteAutoInstall(tmp.path, false));
  EXPECT_EQ(testing::readText(tmp / "auto-install.json"), R"({"automatic_install":false})");
  EXPECT_EQ(ReadAutoInstall(tmp.path), false);
  ASSERT_TRUE(WriteAutoInstall(tmp.path, true));
  EXPECT_EQ(ReadAutoInstall(tmp.path), true);
  // An object without the key counts as no stored choice, not as false.
  testing::writeFile(tmp / "auto-install.json", "{}");
  EXPECT_EQ(ReadAutoInstall(tmp.path), std::nullopt);
}

}  // namespace
}  // namespace calvex::bundleupdate
