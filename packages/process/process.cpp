#include "packages/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace calvex::process {

Result<Pipe> makePipe() {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 on macOS; the agent spawns only through this library, which
  // holds no lock across the gap, so the window is harmless there.
  if (::pipe(fds) != 0) return fail(errnoError(errno, "pipe"));
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError(errno, "pipe"));
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string ExitStatus::describe() const {
  if (signal != 0) {
    switch (signal) {
      case SIGKILL: return "signal: killed";
      case SIGTERM: return "signal: terminated";
      case SIGINT: return "signal: interrupt";
      default: {
        const char* s = ::strsignal(signal);
        return fmt::format("signal: {}", s ? s : std::to_string(signal));
      }
    }
  }
  return fmt::format("exit status {}", code);
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      reaped_(o.reaped_.load()),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    killAndReap();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    reaped_ = o.reaped_.load();
    status_ = o.status_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Process::~Process() { killAndReap(); }

void Process::killAndReap() {
  if (!running()) return;
  (void)signal(SIGKILL);
  (void)wait();
}

namespace {

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false, haveAttr = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<Process> Process::spawn(const SpawnOptions& opts) {
  if (opts.path.empty()) return fail(errorf("spawn: no program given"));
  Process p;
  UniqueFd devNull;
  UniqueFd childEnds[3];  // closed in the parent once the child has them
  const Stdio modes[3] = {opts.stdinMode, opts.stdoutMode, opts.stderrMode};
  const int given[3] = {opts.stdinFd, opts.stdoutFd, opts.stderrFd};
  int childFds[3] = {-1, -1, -1};  // what becomes 0, 1, 2; -1 = inherit
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kInherit: break;
      case Stdio::kNull:
        if (!devNull) {
          devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!devNull) return fail(errnoError(errno, "open /dev/null"));
        }
        childFds[i] = devNull.get();
        break;
      case Stdio::kFd:
        if (given[i] < 0) return fail(errorf("spawn: stream {} redirected to no descriptor", i));
        childFds[i] = given[i];
        break;
      case Stdio::kPipe: {
        auto pipe = makePipe();
        if (!pipe) return fail(pipe.error().wrap("spawn"));
        if (i == 0) {
          childEnds[i] = std::move(pipe->read);
          p.stdin_ = std::move(pipe->write);
        } else {
          childEnds[i] = std::move(pipe->write);
          (i == 1 ? p.stdout_ : p.stderr_) = std::move(pipe->read);
        }
        childFds[i] = childEnds[i].get();
        break;
      }
    }
  }

  SpawnSetup s;
  if (int e = posix_spawn_file_actions_init(&s.actions)) return fail(errnoError(e, "spawn"));
  s.haveActions = true;
  if (int e = posix_spawnattr_init(&s.attr)) return fail(errnoError(e, "spawn"));
  s.haveAttr = true;
  for (int i = 0; i < 3; ++i) {
    if (childFds[i] < 0) continue;
    // dup2 onto the standard slot clears close-on-exec there; the source
    // descriptors themselves are close-on-exec and vanish at exec.
    if (int e = posix_spawn_file_actions_adddup2(&s.actions, childFds[i], i)) {
      return fail(errnoError(e, "spawn"));
    }
  }
  // Descriptors the agent itself inherited without close-on-exec must not
  // reach the child either: it gets exactly its three standard streams.
#if defined(__APPLE__)
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int i = 0; i < 3; ++i) {
    if (childFds[i] < 0) posix_spawn_file_actions_addinherit_np(&s.actions, i);
  }
#else
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) {
    return fail(errnoError(e, "spawn"));
  }
#endif
  if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  // The agent blocks or ignores some signals for itself (SIGPIPE, the ones a
  // signal-waiting thread handles); a child starts with the defaults.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv;
  argv.reserve(opts.args.size() + 2);
  argv.push_back(const_cast<char*>(opts.argv0.empty() ? opts.path.c_str() : opts.argv0.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const auto& kv : *opts.env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, opts.path.c_str(), &s.actions, &s.attr, argv.data(), envArg)) {
    return fail(errnoError(e, fmt::format("spawn {}", opts.path)));
  }
  p.pid_ = pid;
  p.group_ = opts.newProcessGroup;
  return p;
}

Status Process::signal(int sig) const {
  if (!running()) return ok();
  // A child that has exited but is not yet reaped keeps its pid (and process
  // group id) reserved, so this cannot hit a stranger.
  pid_t target = group_ ? -pid_ : pid_;
  if (::kill(target, sig) != 0) {
    int e = errno;
    if (e == ESRCH) return ok();
    return fail(errnoError(e, fmt::format("signal process {}", pid_)));
  }
  return ok();
}

namespace {
ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}
}  // namespace

Result<ExitStatus> Process::wait() {
  if (pid_ <= 0) return fail(errorf("wait: no process"));
  if (reaped_) return status_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(errnoError(errno, fmt::format("wait for process {}", pid_)));
  }
  status_ = decode(st);
  reaped_ = true;
  return status_;
}

Result<std::optional<ExitStatus>> Process::tryWait() {
  if (pid_ <= 0) return fail(errorf("wait: no process"));
  if (reaped_) return std::optional<ExitStatus>(status_);
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(errnoError(errno, fmt::format("wait for process {}", pid_)));
  }
  status_ = decode(st);
  reaped_ = true;
  return std::optional<ExitStatus>(status_);
}

Result<std::string> findProgram(std::string_view name, std::optional<std::string_view> pathList) {
  auto usable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return fail(Error(kProgramNotFound, "exec: no program name given"));
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (usable(p)) return p;
    return fail(Error(kProgramNotFound, fmt::format("exec: {}: not an executable file", p)));
  }
  std::string_view list;
  if (pathList) {
    list = *pathList;
  } else if (const char* env = std::getenv("PATH")) {
    list = env;
  }
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view dir = list.substr(start, end - start);
    std::string candidate = dir.empty() ? "./" + std::string(name)
                                        : fmt::format("{}/{}", dir, name);
    if (usable(candidate)) return candidate;
    start = end + 1;
  }
  return fail(Error(kProgramNotFound,
                    fmt::format("exec: \"{}\": executable file not found in $PATH", name)));
}

}  // namespace calvex::process
