// Child processes: spawning, waiting, signalling.
//
// A Process is the one owner of a child: move-only, never copied. Whoever
// holds it reaps the child with wait(); a handle dropped while the child may
// still run kills it (SIGKILL) and reaps it, so no child is leaked as a zombie
// or left running unowned. Children are started with posix_spawn; every
// descriptor this library creates is close-on-exec, so a child sees only its
// standard streams.
//
// A Process may be used from one thread at a time; signal() alone may be
// called from another thread (for example a cancellation callback) while the
// owner is blocked in wait().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/result.h"
#include "packages/process/unique_fd.h"

namespace calvex::process {

inline const ErrorKind kErrProgramNotFound{"executable file not found in $PATH"};

// Creates a pipe with both ends close-on-exec.
Result<Pipe> makePipe();

// How a child's standard stream is connected.
enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // the parent's own stream
  kPipe,     // a new pipe; the parent's end is taken with takeStdin() etc.
  kFd,       // the descriptor given in the matching *Fd field (not taken over)
};

struct SpawnOptions {
  std::string path{};              // the program file; see findProgram
  std::vector<std::string> args{}; // arguments after the program name
  std::string argv0{};             // the child's argv[0]; the path when empty
  // The whole environment of the child ("KEY=value"); the parent's when unset.
  std::optional<std::vector<std::string>> env{};
  Stdio stdinMode = Stdio::kNull;
  Stdio stdoutMode = Stdio::kInherit;
  Stdio stderrMode = Stdio::kInherit;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  // Start the child as the leader of a new process group, so that signal()
  // reaches everything it starts too (a shell script's own children).
  bool newProcessGroup = false;
  // Linux: the kernel kills the child (SIGKILL) when this process dies, even
  // when it is killed itself. The kernel ties that signal to the thread that
  // forked, so such children are started from one long-lived spawning thread
  // that lasts as long as the process. No effect on other systems.
  bool dieWithParent = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code when it exited normally, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return code == 0; }
  // "exit status 3" or "signal: killed", as a failure text.
  std::string describe() const;
};

class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills (SIGKILL) and reaps a child that was not waited for.
  ~Process();

  static Result<Process> spawn(const SpawnOptions& opts);

  pid_t pid() const { return pid_; }
  // True from spawn until the child has been reaped.
  bool running() const { return pid_ > 0 && !reaped_.load(); }

  // The parent's ends of the pipes asked for with Stdio::kPipe.
  UniqueFd takeStdin() { return std::move(stdin_); }
  UniqueFd takeStdout() { return std::move(stdout_); }
  UniqueFd takeStderr() { return std::move(stderr_); }

  // Sends sig to the child (its whole process group when it leads one).
  // Harmless once the child has been reaped.
  Status signal(int sig) const;

  // Blocks until the child ends and reaps it.
  Result<ExitStatus> wait();
  // Reaps the child when it has ended; nullopt while it still runs.
  Result<std::optional<ExitStatus>> tryWait();

 private:
  friend Result<Process> spawnDieWithParent(const SpawnOptions& opts);
  void killAndReap();
  Result<ExitStatus> reap(bool block);
  pid_t pid_ = -1;
  // Held while reaping and while signalling, so that a signal never reaches
  // a process that took over the pid after the child was reaped.
  mutable std::mutex reapMu_;
  bool group_ = false;
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// The absolute path of this process's own executable.
Result<std::string> executablePath();

// Finds a program the way a shell does: a name containing "/" is taken as a
// path; otherwise each directory of pathList (the PATH of the environment the
// program will run with; an empty entry meaning the current directory) is
// tried in order for an executable regular file. Not found → an error
// recognisable as kErrProgramNotFound.
Result<std::string> findProgram(std::string_view name, std::string_view pathList);

}  // namespace calvex::process
