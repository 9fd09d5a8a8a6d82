// What the two ways of starting a child share: the standard streams the
// parent prepares and the vectors execve takes. Internal to this library.
#pragma once

#include <csignal>
#include <vector>

#include "packages/process/process.h"

extern char** environ;

namespace calvex::process::detail {

// The agent blocks or ignores some signals for itself (SIGPIPE, the ones a
// signal-waiting thread handles); a child starts with the defaults.
inline constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP,
                                            SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};

// The child's standard streams as the parent prepared them: the descriptor
// that becomes 0, 1 and 2 (-1 = inherit), kept open until the child has them.
struct ChildStdio {
  UniqueFd devNull;
  UniqueFd childEnds[3];
  int fds[3] = {-1, -1, -1};
};

// Opens /dev/null and the pipes asked for; the parent's pipe ends go to
// parentEnds.
Result<ChildStdio> prepareStdio(const SpawnOptions& opts, UniqueFd (&parentEnds)[3]);

// The argument and environment vectors execve wants, pointing into opts.
struct ExecVectors {
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = environ;
  explicit ExecVectors(const SpawnOptions& opts);
};

}  // namespace calvex::process::detail

namespace calvex::process {

// Starts a child that the kernel kills when this process dies (Linux only).
Result<Process> spawnDieWithParent(const SpawnOptions& opts);

}  // namespace calvex::process
