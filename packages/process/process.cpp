/*
 * Starts child programs with posix_spawn and owns each one until it is reaped. spawn() builds the
 * child's standard streams with prepareStdio, then passes their descriptors to launchPosixSpawn,
 * which sets up redirection, descriptor closing, signal defaults and the process group; the
 * parent's pipe ends are kept on the Process. wait() and tryWait() both end in reap(), which calls
 * waitpid under reapMu_, the lock signal() also holds, so a pid is never signalled after it has
 * been reaped. findProgram and executablePath resolve program paths.
 */
#include "packages/process/process.h"
#include "packages/process/spawn_detail.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif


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

// A signal death takes precedence over the exit code; SIGKILL gives "signal: killed", and an
// unlisted signal uses strsignal's text, or its number when that is null.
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

// Taking the pid with std::exchange leaves the source at -1, so its running() is false and its
// destructor neither signals nor waits.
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
    // The child this object already owns is killed and reaped first, so overwriting it cannot
    // leave a process running unowned.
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

namespace detail {

Result<ChildStdio> prepareStdio(const SpawnOptions& opts, UniqueFd (&parentEnds)[3]) {
  ChildStdio c;
  const Stdio modes[3] = {opts.stdinMode, opts.stdoutMode, opts.stderrMode};
  const int given[3] = {opts.stdinFd, opts.stdoutFd, opts.stderrFd};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kInherit: break;
      case Stdio::kNull:
        // One /dev/null descriptor is opened on first need and shared by every stream set to
        // kNull.
        if (!c.devNull) {
          c.devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!c.devNull) return fail(errnoError(errno, "open /dev/null"));
        }
        c.fds[i] = c.devNull.get();
        break;
      case Stdio::kFd:
        if (given[i] < 0) return fail(errorf("spawn: stream {} redirected to no descriptor", i));
        c.fds[i] = given[i];
        break;
      case Stdio::kPipe: {
        auto pipe = makePipe();
        if (!pipe) return fail(pipe.error().wrap("spawn"));
        // For stdin the child reads and the parent writes; for stdout and stderr it is the other
        // way round.
        if (i == 0) {
          c.childEnds[i] = std::move(pipe->read);
          parentEnds[i] = std::move(pipe->write);
        } else {
          c.childEnds[i] = std::move(pipe->write);
          parentEnds[i] = std::move(pipe->read);
        }
        c.fds[i] = c.childEnds[i].get();
        break;
      }
    }
  }
  return c;
}

ExecVectors::ExecVectors(const SpawnOptions& opts) {
  argv.reserve(opts.args.size() + 2);
  // argv[0] falls back to the path when argv0 is empty, and argv ends with the null exec expects;
  // these pointers come from c_str, so they are valid only while opts is unchanged.
  argv.push_back(const_cast<char*>(opts.argv0.empty() ? opts.path.c_str() : opts.argv0.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const auto& kv : *opts.env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
}

}  // namespace detail

namespace {

using detail::kDefaultedSignals;
using detail::ExecVectors;

Result<pid_t> launchPosixSpawn(const SpawnOptions& opts, const int (&childFds)[3]) {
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
  // CLOEXEC_DEFAULT closes every descriptor not named in a file action, so an inherited standard
  // stream must be listed explicitly to survive.
  for (int i = 0; i < 3; ++i) {
    if (childFds[i] < 0) posix_spawn_file_actions_addinherit_np(&s.actions, i);
  }
#else
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Closes descriptor 3 and above in the child, after the dup2 actions have filled slots 0 to 2.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) {
    return fail(errnoError(e, "spawn"));
  }
#endif
  if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Process group 0 makes the child the leader of a new group whose id is its own pid, which
    // signal() relies on when it sends to -pid.
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultedSignals) sigaddset(&defaults, sig);
  // The child starts with nothing blocked, and each signal in kDefaultedSignals gets its default
  // action instead of this process's disposition.
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, flags);

  ExecVectors v(opts);
  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, opts.path.c_str(), &s.actions, &s.attr, v.argv.data(), v.env)) {
    return fail(errnoError(e, fmt::format("spawn {}", opts.path)));
  }
  return pid;
}

}  // namespace

Result<Process> Process::spawn(const SpawnOptions& opts) {
  if (opts.path.empty()) return fail(errorf("spawn: no program given"));
#if defined(__linux__)
  if (opts.dieWithParent) return spawnDieWithParent(opts);
#endif
  Process p;
  UniqueFd parentEnds[3];
  auto stdio = detail::prepareStdio(opts, parentEnds);
  if (!stdio) return fail(stdio.error());
  auto pid = launchPosixSpawn(opts, stdio->fds);
  if (!pid) return fail(pid.error());
  // Fields are set only after a successful launch, so on an earlier failure the empty Process and
  // parentEnds just close what was made.
  p.pid_ = *pid;
  p.group_ = opts.newProcessGroup;
  p.stdin_ = std::move(parentEnds[0]);
  p.stdout_ = std::move(parentEnds[1]);
  p.stderr_ = std::move(parentEnds[2]);
  return p;
}

Status Process::signal(int sig) const {
  std::lock_guard lk(reapMu_);
  if (!running()) return ok();
  // Not reaped yet: the pid (and the process group id) still belong to the
  // child, even when it has already exited.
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
  auto r = reap(true);
  if (!r) return fail(r.error());
  return *r;
}

Result<std::optional<ExitStatus>> Process::tryWait() {
  if (pid_ > 0 && !reaped_) {
    // Look without reaping; reap() then takes it under the lock.
    siginfo_t info{};
    for (;;) {
      // WNOHANG with WNOWAIT only peeks: the child stays unreaped, and si_pid stays 0 in the
      // zeroed info while it still runs.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      return fail(errnoError(errno, fmt::format("wait for process {}", pid_)));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
  }
  // Also reached when the child was already reaped or never started, giving the stored status or
  // the no-process error.
  auto r = reap(false);
  if (!r) return fail(r.error());
  return std::optional<ExitStatus>(*r);
}

// Waits for the child to end (block) or expects it to have ended, then reaps
// it under the lock that signal() takes.
Result<ExitStatus> Process::reap(bool block) {
  if (pid_ <= 0) return fail(errorf("wait: no process"));
  // A call after reaping returns the stored status without touching the pid again.
  if (reaped_) return status_;
  if (block) {
    siginfo_t info{};
    for (;;) {
      // The blocking wait uses WNOWAIT outside the lock, so signal() from another thread is not
      // held up for the child's whole life; only the final waitpid, which by then finds an exited
      // child, takes the lock.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      return fail(errnoError(errno, fmt::format("wait for process {}", pid_)));
    }
  }
  std::lock_guard lk(reapMu_);
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(errnoError(errno, fmt::format("wait for process {}", pid_)));
  }
  status_ = decode(st);
  // reaped_ is set while the lock is still held, so a signal() waiting on it then sees the child
  // as gone and skips kill.
  reaped_ = true;
  return status_;
}

Result<std::string> executablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call, with size 0, fails but stores the needed buffer size; the string is then cut
  // at its first null and symlinks are resolved, falling back to the unresolved path when realpath
  // fails.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail(errorf("executable path: unavailable"));
  buf.resize(std::strlen(buf.c_str()));
  char resolved[PATH_MAX];
  if (::realpath(buf.c_str(), resolved)) return std::string(resolved);
  return buf;
#else
  std::string buf(PATH_MAX, '\0');
  // readlink does not null-terminate, so the string is cut to the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(errnoError(errno, "executable path"));
  buf.resize(static_cast<size_t>(n));
  return buf;
#endif
}

Result<std::string> findProgram(std::string_view name, std::string_view list) {
  auto usable = [](const std::string& p) {
    struct stat st;
    // A candidate must be an existing regular file this process may execute; directories and
    // non-executable files are skipped.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return fail(Error(kErrProgramNotFound, "exec: no program name given"));
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (usable(p)) return p;
    return fail(Error(kErrProgramNotFound, fmt::format("exec: {}: not an executable file", p)));
  }
  size_t start = 0;
  // Using <= lets an empty list or a trailing colon yield one empty entry: for "/a::/b" the tries
  // are "/a/name", "./name", then "/b/name".
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view dir = list.substr(start, end - start);
    std::string candidate = dir.empty() ? "./" + std::string(name)
                                        : fmt::format("{}/{}", dir, name);
    if (usable(candidate)) return candidate;
    start = end + 1;
  }
  return fail(Error(kErrProgramNotFound,
                    fmt::format("exec: \"{}\": executable file not found in $PATH", name)));
}

}  // namespace calvex::process
