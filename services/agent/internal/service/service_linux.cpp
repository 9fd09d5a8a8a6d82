// Linux: the agent runs as a systemd user unit.
#if defined(__linux__)

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "services/agent/internal/service/systemd.h"

namespace calvex::service {

Result<std::unique_ptr<Manager>> defaultManager() {
  std::string home = userHomeDir();
  if (home.empty()) return fail(Error("cannot determine the home directory ($HOME is not set)"));
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  return std::unique_ptr<Manager>(
      std::make_unique<Systemd>(SystemdOptions{.unitDir = userUnitDir(home, xdg ? xdg : "")}));
}

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(errnoError(errno, "readlink /proc/self/exe"));
  if (static_cast<size_t>(n) == buf.size()) return fail(Error("readlink /proc/self/exe: path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace calvex::service

#endif
