// Running outside programs to completion: the command-runner seam.
//
// The agent asks the system's own tools (nvidia-smi, sysctl, ioreg, pmset,
// launchctl, ps, ...) for facts. Every such call goes through a
// CommandRunner so that tests can substitute a fake, or put fake scripts first
// on PATH and use the real runner.
//
// run() blocks until the program ends, its time limit passes or the Context
// ends; in the last two cases the program (with everything it started) is
// killed with SIGKILL and reaped before run() returns, with an error
// recognisable as kErrDeadlineExceeded or kErrCanceled. A program that cannot be
// found gives kErrProgramNotFound. A program that ran and exited non-zero is not
// an error of run(): its status is in the output; output() turns it into one.
// Implementations are safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/process/environment.h"
#include "packages/process/process.h"

namespace calvex::process {

struct Command {
  std::string name{};             // found on the child's PATH unless it contains "/"
  std::vector<std::string> args{};// arguments after the program name
  std::optional<Duration> timeout{};
  // Kept of each output stream; the rest is read and dropped so the program
  // never blocks on a full pipe.
  size_t maxOutput = size_t{1} << 20;
  // The whole environment of the child; the runner's when unset.
  std::optional<std::vector<std::string>> env{};
};

struct CommandOutput {
  std::string out;  // standard output, at most maxOutput bytes
  std::string err;  // standard error, at most maxOutput bytes
  ExitStatus status;
  bool outTruncated = false;
  bool errTruncated = false;
};

// The detail of a failure built by output(): the program ran and did not
// exit with 0.
struct ExitError {
  ExitStatus status;
  std::string stderrText;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<CommandOutput> run(const Context& ctx, const Command& cmd) = 0;
};

// Spawns real processes. A command runs with its own environment when it
// has one, else with the runner's; its program is looked up on that
// environment's PATH. Time limits are measured on clock.
class HostCommandRunner final : public CommandRunner {
 public:
  explicit HostCommandRunner(Environment env, const Clock& clock = realClock())
      : env_(std::move(env)), clock_(clock) {}
  Result<CommandOutput> run(const Context& ctx, const Command& cmd) override;

 private:
  const Environment env_;
  const Clock& clock_;
};

// Standard output of a command that must succeed. A non-zero exit is an error
// whose text is the exit status ("exit status 1") with an ExitError detail
// carrying the standard error text.
Result<std::string> output(CommandRunner& runner, const Context& ctx, const Command& cmd);

}  // namespace calvex::process
