// The rollback report: "rollback-report.json" in the data directory, written
// by the supervising launcher after it put the last-known-good binary back.
// The agent reads it once at start and reports it to the hub with the next
// registration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/result.h"
#include "packages/json/record.h"

namespace calvex::update {

inline constexpr std::string_view kRollbackReportFile = "rollback-report.json";

struct RollbackReport {
  std::string From;
  std::string To;
  std::string Reason;
  int64_t TS = 0;  // Unix seconds

  static auto jsonFields() {
    using json::field;
    return json::fields(field("from", &RollbackReport::From), field("to", &RollbackReport::To),
                        field("reason", &RollbackReport::Reason), field("ts", &RollbackReport::TS));
  }
  bool operator==(const RollbackReport&) const = default;
};

// Writes the report into dataDir (mode 0644, replaced atomically).
Status WriteRollbackReport(const std::string& dataDir, const RollbackReport& r);

// Reads and removes the report in dataDir. The file is removed whether or
// not it decodes, so a damaged report is not reported at every start;
// nullopt when there was none or it did not decode.
std::optional<RollbackReport> TakeRollbackReport(const std::string& dataDir);

}  // namespace calvex::update
