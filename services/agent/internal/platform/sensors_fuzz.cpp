// Feeds arbitrary bytes to every parser of the host sensors: ioreg's and
// pmset's output, loginctl's session list and session properties, and
// /proc/uptime.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/agent/internal/platform/sensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace calvex::platform;
  if (auto d = parseHIDIdleTime(in); d && d->count() < 0) __builtin_trap();
  (void)pmsetOnBattery(in);
  for (const auto& id : parseSessionIds(in)) {
    if (id.empty() || id.front() == '-') __builtin_trap();
  }
  auto sessions = parseShowSessions(in);
  auto idle = seatIdle(sessions, calvex::SteadyTime(std::chrono::hours(1)),
                       calvex::WallTime(std::chrono::seconds(1700000000)));
  if (idle && idle->count() < 0) __builtin_trap();
  if (auto d = parseUptime(in); d && d->count() < 0) __builtin_trap();
  return 0;
}
