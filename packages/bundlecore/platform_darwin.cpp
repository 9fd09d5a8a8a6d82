// macOS: bundles are ".app" directories.
#if defined(__APPLE__)

#include <unistd.h>

#include "packages/bundlecore/darwin_bundle.h"

namespace calvex::bundleupdate {

// DarwinFormat gets the same runner, real clock and default tools that newPlatformFor later hands
// to the swapper and to the tray check.
Result<Platform> NewPlatform(const std::string& exe, const telemetry::Logger& log, process::CommandRunner& runner) {
  PlatformOptions opts;
  opts.runner = &runner;
  opts.uid = ::getuid();
  opts.pid = ::getpid();
  return newPlatformFor(std::make_shared<DarwinFormat>(*opts.runner, *opts.clock, opts.tools), exe,
                        log, opts);
}

}  // namespace calvex::bundleupdate

#endif
