// Helpers of the agent's bundle updater tests: those of the core, and a hub
// link double.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "packages/bundlecore/bundlecore_testing.h"
#include "services/agent/internal/bundleupdate/updater.h"

namespace calvex::bundleupdate::testing {

// The hub link as the updater sees it, recording what it is asked to do.
class FakeLink final : public Link {
 public:
  explicit FakeLink(std::function<void(std::string)> record = nullptr)
      : record_(std::move(record)) {}
  std::pair<bool, WallTime> Connected() const override {
    std::lock_guard lk(mu_);
    return {connected_, since_};
  }
  int64_t Inflight() const override { return inflightFn ? inflightFn() : inflight.load(); }
  void pauseContribution() override {
    ++pauses;
    if (record_) record_("pause");
  }
  void resumeContribution() override {
    ++resumes;
    if (record_) record_("resume");
  }
  void setConnected(bool c, WallTime since) {
    std::lock_guard lk(mu_);
    connected_ = c;
    since_ = since;
  }
  std::atomic<int64_t> inflight{0};
  std::function<int64_t()> inflightFn;  // when set, the count instead of inflight
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};

 private:
  std::function<void(std::string)> record_;
  mutable std::mutex mu_;
  bool connected_ = false;
  WallTime since_{};
};

}  // namespace calvex::bundleupdate::testing
