/*
 * Helpers for reading server-sent events: one extracts a data line's payload, the other builds the
 * error for an overlong line.
 */
#include "services/agent/internal/runtime/sse.h"

#include <fmt/format.h>

#include "services/agent/internal/platform/text.h"

namespace calvex::runtime {

std::optional<std::string_view> dataPayload(std::string_view line) {
  line = platform::trimSpace(line);
  // The line is trimmed first, so "  data: x " yields "x"; any other line yields nullopt.
  if (!line.starts_with("data:")) return std::nullopt;
  return platform::trimSpace(line.substr(5));
}

Error LineReader::tooLong() const {
  return Error(kLineTooLong, fmt::format("line longer than {} bytes", longest_));
}

}  // namespace calvex::runtime
