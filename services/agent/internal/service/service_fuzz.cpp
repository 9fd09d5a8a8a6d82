// Feeds arbitrary bytes to the readers of service tool output: the lines of
// "launchctl list", "systemctl show" and "loginctl show-user".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/agent/internal/service/launchd.h"
#include "services/agent/internal/service/systemd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace calvex::service;
  auto a = parseLaunchctlList(in);
  if (!a.running && a.pid != 0) __builtin_trap();
  if (a.running && !a.detail.empty()) __builtin_trap();
  (void)launchctlInt(in, "PID");
  auto b = parseSystemctlShow(in);
  if (b.running != (b.pid > 0)) __builtin_trap();
  if (b.running && !b.detail.empty()) __builtin_trap();
  (void)parseLinger(in);
  return 0;
}
