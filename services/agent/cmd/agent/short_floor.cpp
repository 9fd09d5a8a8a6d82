// A floor for scripts/bench/ctl: the short commands (`version`, `ctl ...`,
// `status --json`) as a program of their own that links nothing but what
// they use (configuration, identity, the control API's client), built and
// linked as the agent. Beside the agent's figures it shows how much a
// separate small front program would save: the agent carries the TLS,
// HTTP and engine code, and their relocated tables, in the same file.
#include <cstdio>
#include <string>
#include <vector>

#include "services/agent/cmd/agent/ctl.h"
#include "services/agent/cmd/agent/enrollment.h"

using namespace calvex;

int main(int argc, char** argv, char** envp) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return 2;
  if (args[0] == "version") {
    std::fputs(CALVEX_VERSION "\n", stdout);
    return 0;
  }
  config::Config cfg;
  Status loaded = config::Load(cfg, config::LoadOptions{process::Environment::fromBlock(envp), ""});
  auto enrollment = [&] { return agent::statusJSONOnDisk(loaded, cfg); };
  Status done = fail(Error("usage: version | ctl status|models|account|poll | status --json"));
  if (args[0] == "ctl") {
    done = agent::runCtl(std::vector<std::string>(args.begin() + 1, args.end()), cfg, stdout, enrollment);
  } else if (args[0] == "status" && args.size() > 1 && args[1] == "--json") {
    auto text = enrollment();
    done = text ? (std::fputs(text->c_str(), stdout), ok()) : fail(text.error());
  }
  if (!done) {
    std::fprintf(stderr, "error: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
