// Test support: the test process's environment as it is now, and a command
// runner that runs each command with it, so the PATH and the variables a test
// sets for a fake tool take effect at once.
#pragma once

#include "packages/process/command.h"
#include "packages/process/environment.h"

extern char** environ;

namespace calvex::process::testing {

inline Environment currentEnvironment() { return Environment::fromBlock(environ); }

class CurrentEnvironmentRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const Context& ctx, const Command& cmd) override {
    return HostCommandRunner(currentEnvironment()).run(ctx, cmd);
  }
};

// One runner for the whole test program.
inline CommandRunner& hostRunner() {
  static CurrentEnvironmentRunner runner;
  return runner;
}

}  // namespace calvex::process::testing
