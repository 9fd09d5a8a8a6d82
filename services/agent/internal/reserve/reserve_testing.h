// Test doubles for the reserve loop: sensors whose readings a test sets, and
// an engine whose unloads give their memory back to those sensors, as a
// stopped child gives its VRAM back to the GPU. Shared by the loop's tests
// and the tests of `agent run`.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/agent/internal/reserve/loop.h"

namespace calvex::reserve::reservetest {

class FakeSensors final : public Sensors {
 public:
  std::optional<int64_t> FreeVRAMMB(const Context&) override {
    std::lock_guard lk(mu_);
    ++reserveReads_;
    return free_;
  }
  Duration IdleFor(const Context&) override {
    std::lock_guard lk(mu_);
    ++reserveReads_;
    return idle_;
  }
  bool OnBattery(const Context&) override {
    std::lock_guard lk(mu_);
    return battery_;
  }
  void setFree(std::optional<int64_t> mb) {
    std::lock_guard lk(mu_);
    free_ = mb;
  }
  void addFree(int64_t mb) {
    std::lock_guard lk(mu_);
    if (free_) *free_ += mb;
  }
  void setIdle(Duration d) {
    std::lock_guard lk(mu_);
    idle_ = d;
  }
  void setBattery(bool on) {
    std::lock_guard lk(mu_);
    battery_ = on;
  }
  // Readings only the VRAM margin needs (free VRAM, idle time) so far: on a
  // real machine each runs a tool.
  int reserveReads() {
    std::lock_guard lk(mu_);
    return reserveReads_;
  }

 private:
  std::mutex mu_;
  int reserveReads_ = 0;
  std::optional<int64_t> free_;
  Duration idle_{0};
  bool battery_ = false;
};

class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(FakeSensors* sensors = nullptr) : sensors_(sensors) {}
  std::vector<reserve::Loaded> Loaded() override {
    std::lock_guard lk(mu_);
    return models_;
  }
  void Unload(const std::string& id) override {
    std::lock_guard lk(mu_);
    unloaded_.push_back(id);
    auto it =
        std::find_if(models_.begin(), models_.end(), [&](const auto& m) { return m.ID == id; });
    if (it == models_.end()) return;
    if (sensors_) sensors_->addFree(it->SizeMB);
    models_.erase(it);
  }
  void load(std::string id, int64_t sizeMB, SteadyTime lastUsed) {
    std::lock_guard lk(mu_);
    models_.push_back(reserve::Loaded{std::move(id), sizeMB, lastUsed});
  }
  // Every Unload call so far, in order.
  std::vector<std::string> unloaded() {
    std::lock_guard lk(mu_);
    return unloaded_;
  }

 private:
  std::mutex mu_;
  FakeSensors* sensors_;
  std::vector<reserve::Loaded> models_;
  std::vector<std::string> unloaded_;
};

}  // namespace calvex::reserve::reservetest
