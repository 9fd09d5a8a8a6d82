/*
 * Chooses at compile time the hub's names for the build's system and CPU, and the matching
 * host-facts source; building for any other system or architecture stops with an error.
 */
#include "services/agent/internal/platform/sysinfo.h"

namespace calvex::platform {

std::string_view hostPlatform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
#error "unsupported operating system"
#endif
}

std::string_view hostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported architecture"
#endif
}

std::unique_ptr<HostFacts> defaultHostFacts(process::CommandRunner& runner) {
#if defined(__APPLE__)
  return std::make_unique<DarwinHostFacts>(runner);
#else
  (void)runner;
  // The Linux facts read files, so the runner is not kept.
  return std::make_unique<LinuxHostFacts>();
#endif
}

}  // namespace calvex::platform
