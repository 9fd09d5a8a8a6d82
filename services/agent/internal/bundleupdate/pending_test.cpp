/*
 * Tests bundleStart against the marker a real swap would leave, with the 0.15.0 tray bundle at the
 * root and 0.14.0 retained beside it. The cases are: no marker; a start that still runs the old
 * version; probation starts that count up to a rollback, plus the report the restored agent then
 * reads; and a refused rollback when the retained bundle is gone or the marker names some other
 * directory.
 */
#include "services/agent/internal/bundleupdate/pending.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/bundleupdate/bundleupdate_testing.h"
#include "services/agent/internal/update/rollback_report.h"

namespace calvex::bundleupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

// 500 s after the marker's install time of 1700000000; the 1700000500 expected in RollbackInfo and
// in the rollback report shows both are stamped with this start's now, not with the install time.
const WallTime kNow(1700000500s);

// A bundle swapped in: 0.15.0 at <tmp>/apps/calvex, 0.14.0 retained beside
// it, and the marker the swap wrote.
struct Swapped {
  TempDir tmp;
  std::string data = tmp / "data";
  std::string root = tmp / "apps/calvex";
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("debug", {lines});
  Swapped() {
    fs::create_directories(data);
    testing::writeLinuxBundle(root, "0.15.0");
    testing::writeLinuxBundle(root + ".previous", "0.14.0");
    // Target 0.15.0, previous 0.14.0, the retained path, installed at 1700000000, and zero starts
    // counted so far.
    EXPECT_TRUE(WritePending(data, Pending{"0.15.0", "0.14.0", root + ".previous", 1700000000, 0}));
  }
  // Each test bundle's tray binary holds "tray <version>", so this text tells which bundle sits at
  // the root.
  std::string installed() const { return testing::readText(joinPath(root, "bin/CalvexMenuBar")); }
};

TEST(BundleStart, ActionsByMarker) {
  {
    TempDir tmp;
    // An empty data directory has no marker, so even a default Logger is enough.
    EXPECT_EQ(bundleStart(tmp.path, tmp / "calvex", "0.15.0", kNow, telemetry::Logger()).action,
              StartAction::kNone);
  }
  {
    // Still the old version after the swap: reported once as a rollback.
    Swapped s;
    auto out = bundleStart(s.data, s.root, "0.14.0", kNow, s.log);
    EXPECT_EQ(out.action, StartAction::kDidNotTake);
    EXPECT_EQ(out.rollback, (protocol::RollbackInfo{"0.15.0", "0.14.0",
                                                    "bundle update did not take", 1700000500}));
    EXPECT_EQ(
        s.lines->count(
            R"("msg":"bundle update did not take; reporting as rollback","target":"0.15.0","running":"0.14.0")"),
        1u);
    EXPECT_EQ(ReadPending(s.data), std::nullopt);
    // The did-not-take path only reports; it leaves the retained bundle where it is.
    EXPECT_TRUE(fileExists(s.root + ".previous"));
    // The marker is gone after the first report, so a second start reports nothing.
    EXPECT_EQ(bundleStart(s.data, s.root, "0.14.0", kNow, s.log).action, StartAction::kNone);
  }
}

TEST(BundleStart, ThreeUncommittedStartsRestoreThePreviousBundle) {
  Swapped s;
  // Each probation start raises Starts by one (1, 2, 3) and leaves the installed bundle alone.
  for (int start = 1; start <= 3; ++start) {
    auto out = bundleStart(s.data, s.root, "0.15.0", kNow, s.log);
    EXPECT_EQ(out.action, StartAction::kProbation) << start;
    EXPECT_EQ(ReadPending(s.data)->Starts, start);
    EXPECT_EQ(s.installed(), "tray 0.15.0");
  }
  // Starts is already 3, equal to kMaxUncommittedStarts, so this fourth start exchanges the
  // bundles.
  auto out = bundleStart(s.data, s.root, "0.15.0", kNow, s.log);
  EXPECT_EQ(out.action, StartAction::kRolledBack);
  EXPECT_EQ(s.installed(), "tray 0.14.0");
  // The bundles are exchanged, not copied: the rejected 0.15.0 now sits at the retained path.
  EXPECT_EQ(testing::readText(joinPath(s.root + ".previous", "bin/CalvexMenuBar")), "tray 0.15.0");
  EXPECT_EQ(ReadPending(s.data), std::nullopt);
  EXPECT_EQ(s.lines->count("bundle update not committed after 3 starts; previous bundle restored"),
            1u);

  // The restored agent's next start reports it once, through the report.
  auto report = update::TakeRollbackReport(s.data);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report,
            (update::RollbackReport{"0.15.0", "0.14.0",
                                    "bundle update not committed after 3 starts", 1700000500}));
  EXPECT_EQ(bundleStart(s.data, s.root, "0.14.0", kNow, s.log).action, StartAction::kNone);
  // The report is taken once; a second take finds nothing.
  EXPECT_FALSE(update::TakeRollbackReport(s.data));
}

TEST(BundleStart, NoRollbackWithoutTheExactRetainedBundle) {
  for (bool removed : {false, true}) {
    Swapped s;
    Pending p = *ReadPending(s.data);
    p.Starts = 3;
    if (removed) {
      fs::remove_all(s.root + ".previous");
    } else {
      // The data directory exists but is not the retained bundle, so the rollback must refuse it.
      p.PreviousPath = s.tmp / "data";
    }
    ASSERT_TRUE(WritePending(s.data, p));
    auto out = bundleStart(s.data, s.root, "0.15.0", kNow, s.log);
    EXPECT_EQ(out.action, StartAction::kProbation);
    EXPECT_EQ(s.installed(), "tray 0.15.0");
    // The exchange did not move the wrongly named directory.
    EXPECT_TRUE(fileExists(s.data));
    EXPECT_EQ(s.lines->count("bundle rollback failed; staying on probation"), 1u);
    EXPECT_FALSE(fileExists(s.data + "/rollback-report.json"));
  }
}

}  // namespace
}  // namespace calvex::bundleupdate
