// LogLines: a log destination for tests that keeps every line written, so a
// test can check what was logged. Safe to write from many threads.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/telemetry/logger.h"

namespace calvex::telemetry {

class LogLines final : public LogWriter {
 public:
  bool write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return true;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Every line, as written one after the other.
  std::string text() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  // How many lines contain what.
  size_t count(std::string_view what) const {
    std::lock_guard lk(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace calvex::telemetry
