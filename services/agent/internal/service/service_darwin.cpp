// macOS: the agent runs as a launchd LaunchAgent.
#if defined(__APPLE__)

#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "packages/core/pathutil.h"
#include "services/agent/internal/service/launchd.h"

namespace calvex::service {

// Fails when no home directory is known. Otherwise it builds a Launchd manager for the real uid,
// which keeps a pointer to runner.
Result<std::unique_ptr<Manager>> defaultManager(const process::Environment& env, process::CommandRunner& runner) {
  std::string home = userHomeDir(env.get("HOME"));
  if (home.empty()) return fail(Error("cannot determine the home directory ($HOME is not set)"));
  return std::unique_ptr<Manager>(
      std::make_unique<Launchd>(LaunchdOptions{.home = home, .uid = ::getuid(), .runner = &runner}));
}

BundleHost thisBundleHost() { return BundleHost::kMacOS; }

Result<std::string> executablePath() {
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) {
    return fail(Error("executable path unavailable"));
  }
  // Cuts the string at the first NUL so the terminator does not become part of the path.
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  if (isAbsPath(buf)) return cleanPath(buf);
  // A relative start path: resolve it against the working directory.
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return fail(errnoError(errno, "getcwd"));
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, buf);
}

}  // namespace calvex::service

#endif
