// A test fixture for code that runs system tools: puts the test doubles of
// tests/fakes first on PATH and clears every FAKE_* variable that steers
// them, before and after each test. For test programs only (it needs
// CALVEX_SOURCE_DIR).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "packages/process/command.h"
#include "packages/process/process_testing.h"

extern char** environ;

namespace calvex::platform {

class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(CALVEX_SOURCE_DIR) + "/tests/fakes:" + oldPath_).c_str(), 1);
    clear();
  }
  void TearDown() override {
    clear();
    ::setenv("PATH", oldPath_.c_str(), 1);
  }
  static void set(const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); }
  static void clear() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("FAKE_")) names.emplace_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
  process::CommandRunner& runner() { return process::testing::hostRunner(); }
  std::string oldPath_;
};

}  // namespace calvex::platform
