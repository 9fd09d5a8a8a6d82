// macOS readings come from ioreg and pmset, run as programs so that the same
// code is exercised with fakes on other systems.
#include <limits>

#include "services/agent/internal/platform/sensors.h"

namespace calvex::platform {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Standard output of a tool that ran to a successful end within its limit.
std::optional<std::string> toolOutput(const Context& ctx, process::CommandRunner& runner,
                                      process::Command cmd) {
  auto r = runner.run(ctx, cmd);
  if (!r || !r->status.success()) return std::nullopt;
  return std::move(r->out);
}

}  // namespace

std::optional<Duration> parseHIDIdleTime(std::string_view out) {
  constexpr std::string_view key = "\"HIDIdleTime\"";
  for (size_t at = out.find(key); at != std::string_view::npos; at = out.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < out.size() && isSpace(out[i])) ++i;
    if (i == out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && isSpace(out[i])) ++i;
    size_t start = i;
    while (i < out.size() && isDigit(out[i])) ++i;
    if (i == start) continue;
    // The first match decides, even when its number is too large.
    int64_t ns = 0;
    for (size_t k = start; k < i; ++k) {
      int d = out[k] - '0';
      if (ns > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
      ns = ns * 10 + d;
    }
    return Duration(ns);
  }
  return std::nullopt;
}

bool pmsetOnBattery(std::string_view out) {
  return out.find("'Battery Power'") != std::string_view::npos;
}

Duration DarwinHostSensors::IdleFor(const Context& ctx) const {
  auto out = toolOutput(
      ctx, runner_,
      {.name = "ioreg", .args = {"-c", "IOHIDSystem", "-d", "4", "-r"}, .timeout = limit_});
  if (!out) return Duration::zero();
  return parseHIDIdleTime(*out).value_or(Duration::zero());
}

bool DarwinHostSensors::OnBattery(const Context& ctx) const {
  auto out = toolOutput(ctx, runner_, {.name = "pmset", .args = {"-g", "batt"}, .timeout = limit_});
  return out && pmsetOnBattery(*out);
}

}  // namespace calvex::platform
