// Linux: bundles are install directories with calvex-bundle.json.
#if defined(__linux__)

#include <unistd.h>

#include "packages/bundlecore/linux_bundle.h"

namespace calvex::bundleupdate {

// Unlike the macOS build, LinuxFormat takes no runner or tools, though opts still passes them on
// to the swapper and the tray check.
Result<Platform> NewPlatform(const std::string& exe, const telemetry::Logger& log, process::CommandRunner& runner) {
  PlatformOptions opts;
  opts.runner = &runner;
  opts.uid = ::getuid();
  opts.pid = ::getpid();
  return newPlatformFor(std::make_shared<LinuxFormat>(), exe, log, opts);
}

}  // namespace calvex::bundleupdate

#endif
