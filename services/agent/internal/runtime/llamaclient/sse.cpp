/*
 * Extracts the payload of an event data line and builds the error LineReader returns for an
 * overlong line.
 */
#include "services/agent/internal/runtime/llamaclient/sse.h"

#include <fmt/format.h>

#include "packages/core/text.h"

namespace calvex::runtime {

std::optional<std::string_view> dataPayload(std::string_view line) {
  line = trimSpace(line);
  if (!line.starts_with("data:")) return std::nullopt;
  // The 5 skips "data:", so "data:  {} " gives "{}".
  return trimSpace(line.substr(5));
}

Error LineReader::tooLong() const {
  return Error(kErrLineTooLong, fmt::format("line longer than {} bytes", longest_));
}

}  // namespace calvex::runtime
