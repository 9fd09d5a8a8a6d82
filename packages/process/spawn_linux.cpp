// Children that die with the agent (Linux). Such a child is forked by hand so
// that it can ask the kernel for SIGKILL when its parent dies
// (PR_SET_PDEATHSIG) before it executes the program. The kernel sends that
// signal when the *thread* that forked ends, not the process, so every such
// fork runs on one spawning thread that lives as long as the process: a child
// started from a job or reconciliation thread must not die when that thread
// finishes.
//
// Between fork and exec the child calls only async-signal-safe functions
// (plain system calls); an exec failure reaches the parent through a
// close-on-exec pipe, so the parent reports it exactly as posix_spawn would.
#if defined(__linux__)

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "packages/process/process.h"
#include "packages/process/spawn_detail.h"

namespace calvex::process {

namespace {

// Runs spawn requests one after the other on a thread of its own, started on
// first use and joined when the process exits.
class SpawnWorker {
 public:
  SpawnWorker() : thread_([this](std::stop_token st) { loop(st); }) {}
  ~SpawnWorker() {
    thread_.request_stop();
    cv_.notify_all();
  }

  Result<Process> run(std::function<Result<Process>()> f) {
    std::packaged_task<Result<Process>()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  void loop(std::stop_token st) {
    for (;;) {
      std::packaged_task<Result<Process>()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        if (queue_.empty()) return;  // stop requested
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::packaged_task<Result<Process>()>> queue_;
  std::jthread thread_;  // last: started after the members it uses exist
};

SpawnWorker& spawnThread() {
  static SpawnWorker t;
  return t;
}

// Closes every descriptor from `from` on except `keep`.
void closeFrom(int from, int keep) {
  if (keep > from) ::syscall(SYS_close_range, from, keep - 1, 0);
  if (::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) {
    // Kernels before 5.9: close them one by one.
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = keep + 1; fd < max; ++fd) ::close(static_cast<int>(fd));
  }
}

// The child's side, up to exec. Only async-signal-safe calls.
[[noreturn]] void childAfterFork(const SpawnOptions& opts, const detail::ExecVectors& v,
                                 const int (&fds)[3], int errFd, pid_t parent) {
  auto die = [errFd](int err) {
    (void)!::write(errFd, &err, sizeof err);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
  // The parent may have died before the request took effect.
  if (::getppid() != parent) ::_exit(127);
  if (opts.newProcessGroup && ::setpgid(0, 0) != 0) die(errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig : detail::kDefaultedSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0) continue;
    if (fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) die(errno);
    } else if (::dup2(fds[i], i) < 0) {
      die(errno);
    }
  }
  closeFrom(3, errFd);
  ::execve(opts.path.c_str(), v.argv.data(), v.env);
  die(errno);
  ::_exit(127);
}

}  // namespace

Result<Process> spawnDieWithParent(const SpawnOptions& opts) {
  return spawnThread().run([&opts]() -> Result<Process> {
    Process p;
    UniqueFd parentEnds[3];
    auto stdio = detail::prepareStdio(opts, parentEnds);
    if (!stdio) return fail(stdio.error());
    auto errPipe = makePipe();
    if (!errPipe) return fail(errPipe.error().wrap("spawn"));
    detail::ExecVectors v(opts);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return fail(errnoError(errno, fmt::format("spawn {}", opts.path)));
    if (pid == 0) childAfterFork(opts, v, stdio->fds, errPipe->write.get(), parent);
    errPipe->write.reset();
    // Avoid a race with the child's own setpgid: either call makes the group.
    if (opts.newProcessGroup) (void)::setpgid(pid, pid);
    int childErr = 0;
    ssize_t n;
    do {
      n = ::read(errPipe->read.get(), &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return fail(errnoError(childErr, fmt::format("spawn {}", opts.path)));
    }
    p.pid_ = pid;
    p.group_ = opts.newProcessGroup;
    p.stdin_ = std::move(parentEnds[0]);
    p.stdout_ = std::move(parentEnds[1]);
    p.stderr_ = std::move(parentEnds[2]);
    return p;
  });
}

}  // namespace calvex::process

#endif  // __linux__
