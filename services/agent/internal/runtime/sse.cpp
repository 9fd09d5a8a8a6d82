#include "services/agent/internal/runtime/sse.h"

#include <fmt/format.h>

namespace calvex::runtime {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> dataPayload(std::string_view line) {
  line = trimSpace(line);
  if (!line.starts_with("data:")) return std::nullopt;
  return trimSpace(line.substr(5));
}

Error LineReader::tooLong() const {
  return Error(kLineTooLong, fmt::format("line longer than {} bytes", longest_));
}

}  // namespace calvex::runtime
