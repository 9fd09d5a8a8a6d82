/*
 * Checks that TakeRollbackReport returns a report once and removes its file, and that it also
 * removes files that cannot be read or decoded.
 */
#include "services/agent/internal/update/rollback_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"

namespace calvex::update {
namespace {

TEST(TakeRollbackReport, ReadsOnceAndRemovesEvenADamagedReport) {
  TempDir tmp{"calvex-rollback"};
  std::string dir = tmp.str();
  std::string path = dir + "/rollback-report.json";
  // An empty directory yields no report.
  EXPECT_FALSE(TakeRollbackReport(dir));

  ASSERT_TRUE(writeFileAtomic(path, R"({"from":"0.15.0","to":"0.14.0","reason":"crashed","ts":1700000000})", 0600));
  auto r = TakeRollbackReport(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RollbackReport{"0.15.0", "0.14.0", "crashed", 1700000000}));
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(TakeRollbackReport(dir));

  // The broken inputs are an empty file, a cut object, an array, a non-numeric ts, and 70000
  // bytes, which is past the 64 KiB read limit; each must yield nullopt and leave no file behind.
  for (std::string broken : std::vector<std::string>{"", "{", "[1]", R"({"ts":"x"})", std::string(70000, ' ')}) {
    ASSERT_TRUE(writeFileAtomic(path, broken, 0600));
    EXPECT_FALSE(TakeRollbackReport(dir)) << broken.substr(0, 20);
    EXPECT_FALSE(fileExists(path)) << broken.substr(0, 20);
  }
}

}  // namespace
}  // namespace calvex::update
