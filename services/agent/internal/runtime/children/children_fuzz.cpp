// What the children library reads from outside: a llama-server's model
// listing, the registry's record files, /proc command lines and ps listings
// (and the command lines the foreign sweep compares). None may crash a
// reader, and a match must lie inside the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "packages/json/record.h"
#include "services/agent/internal/runtime/children/pid_registry.h"
#include "services/agent/internal/runtime/children/served_models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvex;
  using namespace calvex::runtime;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parseServedModels(in);
  (void)json::decode<PidEntry>(in);
  std::string cmd = cmdlineFromProc(in);
  if (cmd.size() != in.size()) __builtin_trap();
  for (const auto& [pid, line] : parsePsListing(in)) {
    if (pid <= 0 || line.size() > in.size()) __builtin_trap();
  }
  // The first line is a directory, the rest a command line.
  size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    std::string dir = sweepDir(in.substr(0, nl), "/home/me");
    if (!dir.empty() && dir.front() != '/') __builtin_trap();
    (void)argumentInside(in.substr(nl + 1), dir);
  }
  return 0;
}
