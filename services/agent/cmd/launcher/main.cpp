// calvex-launcher run [agent arguments...]
//
// Runs the agent beside it (its own file name with "calvex-launcher"
// replaced by "calvex") with "run" and the arguments given, and rolls back a
// pending update that does not prove itself (launcher.h). The data
// directory is the agent's: --data-dir when given, else CALVEX_DATA_DIR,
// else the default. Settings (CALVEX_ variables, so the service's recorded
// environment carries them):
//   CALVEX_LAUNCHER_MAX_STARTS   starts of a pending update before it is
//                                rolled back (default 3)
//   CALVEX_LAUNCHER_PROBATION    its running time before it is rolled back
//                                (duration syntax, default 10m)
// SIGTERM, SIGINT and SIGHUP are forwarded to the agent; the launcher exits
// with the agent's status.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "packages/core/duration.h"
#include "packages/process/process.h"
#include "services/agent/cmd/launcher/launcher.h"
#include "services/agent/internal/config/config.h"

extern char** environ;

namespace {

constexpr std::string_view kUsage = "usage: calvex-launcher run [agent arguments...]\n";

std::string flagValue(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == name && i + 1 < args.size()) return args[i + 1];
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      return std::string(a.substr(name.size() + 1));
    }
  }
  return "";
}

std::string envText(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace calvex;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty() || args[0] != "run") {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }

  // Signals go to one watcher thread; the block is inherited by every thread
  // started after it (the agent gets the default handling back).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);  // ends the watcher
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto log = telemetry::NewLogger(envText("CALVEX_LOG_LEVEL"));
  auto self = process::executablePath();
  std::optional<std::string> agent = self ? launcher::agentBeside(*self) : std::nullopt;
  if (!agent) {
    log.error("cannot tell the agent's path from the launcher's", {{"launcher", self ? *self : std::string()}});
    return 1;
  }

  launcher::Options o;
  o.agent = *agent;
  o.args = args;
  o.dataDir = flagValue(args, "--data-dir");
  if (o.dataDir.empty()) o.dataDir = envText("CALVEX_DATA_DIR");
  if (o.dataDir.empty()) o.dataDir = config::dataDirFor(
#if defined(__APPLE__)
      true,
#else
      false,
#endif
      envText);
  if (auto n = parseInt64(envText("CALVEX_LAUNCHER_MAX_STARTS")); n && *n >= 1) {
    o.maxStarts = static_cast<int>(std::min<int64_t>(*n, 1000));
  }
  if (auto d = parseDuration(envText("CALVEX_LAUNCHER_PROBATION")); d && *d > Duration::zero()) {
    o.probationLimit = *d;
  }
  o.log = log;
  o.environment = process::Environment::fromBlock(environ);

  launcher::Launcher l(std::move(o));
  std::thread watcher([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) return;
      l.signal(sig);
    }
  });
  int code = l.Run();
  pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  return code;
}
