// Test helpers of the service tests: a scratch directory, the fake service
// tools first on PATH with their settings cleared, a clock whose sleeps pass
// at once, and reading a fake tool's call log.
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

#include "packages/core/clock.h"
#include "packages/core/files.h"
#include "packages/core/text.h"
#include "packages/process/process_testing.h"

namespace calvex::service::testing {

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "calvex-svc-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Every sleep passes at once and moves the steady time on by its length.
class SteppingClock final : public Clock {
 public:
  WallTime now() const override { return WallTime(steadyNow().time_since_epoch()); }
  SteadyTime steadyNow() const override {
    std::lock_guard lk(mu_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
  }
  bool sleep(const Context& ctx, Duration d) const override {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu_);
      elapsed_ += d;
      sleeps_.push_back(d);
      while (!timers_.empty() && timers_.begin()->first <= elapsed_) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
    }
    for (auto& f : due) f();
    return !ctx.done();
  }
  // Deadlines fall due as sleeps move the time on.
  void callAt(SteadyTime t, std::function<void()> fire) const override {
    {
      std::lock_guard lk(mu_);
      if (elapsed_ < t.time_since_epoch()) {
        timers_.emplace(t.time_since_epoch(), std::move(fire));
        return;
      }
    }
    fire();
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable Duration elapsed_{0};
  mutable std::vector<Duration> sleeps_;
  mutable std::multimap<Duration, std::function<void()>> timers_;
};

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

  TempDir dir_;

 private:
  std::vector<std::string> vars_;
  std::string oldPath_;
};

}  // namespace calvex::service::testing
