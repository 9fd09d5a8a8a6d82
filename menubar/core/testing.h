// Test doubles of the tray app's core: a UI queue drained by the test
// thread, a login item in memory, a temporary directory.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "menubar/core/controller.h"
#include "menubar/core/login_item.h"
#include "packages/core/temp_dir_testing.h"

namespace calvex::menubar::testing {

// The test thread plays the UI thread: runUntil() runs what was posted, in
// order, until the condition holds.
class TestUi final : public UiQueue {
 public:
  void post(std::function<void()> f) override {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(f));
    cv_.notify_all();
  }
  // Runs posted functions until pred() holds; false when it still does not
  // after the limit (of real time: agent children are real processes).
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Conditions may also turn true off the UI thread (a child's log line,
    // the poll loop going to sleep), so look again every few milliseconds.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::function<void()> f;
      {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, std::chrono::milliseconds(2), [&] { return !queue_.empty(); })) continue;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
    return true;
  }
  // Runs what is queued now, without waiting.
  void drain() {
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

class FakeLoginItem final : public LoginItem {
 public:
  bool isEnabled() const override { return enabled; }
  Status setEnabled(bool want) override {
    if (!failure.empty()) return fail(Error(failure));
    enabled = want;
    return ok();
  }
  bool enabled = false;
  std::string failure;
};

using calvex::TempDir;

}  // namespace calvex::menubar::testing
