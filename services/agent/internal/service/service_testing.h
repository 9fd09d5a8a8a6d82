// Test helpers of the service tests: the fake service tools first on PATH
// with their settings cleared, a scratch directory, and reading a fake
// tool's call log.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/core/text.h"
#include "packages/process/process_testing.h"

namespace calvex::service::testing {

// The fake tools of tests/fakes first on PATH; the named variables are
// cleared before and after each test.
class FakeToolTest : public ::testing::Test {
 protected:
  explicit FakeToolTest(std::vector<std::string> vars) : vars_(std::move(vars)) {}
  void SetUp() override {
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    ::setenv("PATH", (std::string(CALVEX_SOURCE_DIR) + "/tests/fakes:" + oldPath_).c_str(), 1);
    clear();
  }
  void TearDown() override {
    clear();
    ::setenv("PATH", oldPath_.c_str(), 1);
  }
  static void set(const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); }
  void clear() {
    for (const auto& v : vars_) ::unsetenv(v.c_str());
  }
  // The calls a fake tool recorded, one per line, and a fresh log.
  static std::vector<std::string> takeCalls(const std::string& log) {
    std::vector<std::string> calls;
    auto text = readFile(log);
    if (text) {
      for (auto line : splitLines(*text)) calls.emplace_back(line);
    }
    (void)std::remove(log.c_str());
    return calls;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  TempDir dir_{"calvex-svc"};

 private:
  std::vector<std::string> vars_;
  std::string oldPath_;
};

}  // namespace calvex::service::testing
