// Running a service manager's tool (launchctl, systemctl): found on the
// search path, under a time limit, with standard output and standard error
// taken together as the tool's answer.
#pragma once

#include <string>
#include <vector>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/process/command.h"

namespace calvex::service {

// The tool's output when it exits with 0. Otherwise an error reading
// "<run error>: <trimmed output>" (for example "exit status 5: Bootstrap
// failed: 5: Input/output error"), or the bare run error when the output is
// empty, with a process::ExitError detail whose text is the whole output. A
// tool that is missing or overruns the time limit is a run error too.
Result<std::string> runTool(process::CommandRunner& runner, const Context& ctx, std::string name,
                            std::vector<std::string> args, Duration timeout);

}  // namespace calvex::service
