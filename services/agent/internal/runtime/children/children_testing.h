// Test helpers for children.
//
// noChildrenLeft: whether this process still has child processes, looked up
// without reaping any (a test that reaped one itself would take it from the
// exit watch that owns it). Children are reaped by their exit watches in the
// background, so it waits a little for the count to reach zero.
//
// FrozenTracer: makes a child's end invisible to this process, the way a
// child stuck in the kernel (a faulting GPU driver) never ends. A stopped
// helper process attaches to the child as its tracer: signals then wait for
// the tracer, and even a child killed by SIGKILL is reported to the tracer
// first, so no wait of ours sees it end while the tracer lives. Dropping the
// tracer lets everything through.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace calvex::runtime::testing {

// Pids of this process's children, zombies included (Linux /proc).
inline std::vector<pid_t> childPids() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) {
        if (line.substr(line.find_first_not_of(" \t", 5)) == self) out.push_back(std::stoi(name));
        break;
      }
    }
  }
  ::closedir(d);
  return out;
}

// True once no child is left, waiting up to 10 s for exit watches to reap.
inline bool noChildrenLeft() {
  for (int i = 0; i < 1000; ++i) {
    if (childPids().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return childPids().empty();
}

class FrozenTracer {
 public:
  explicit FrozenTracer(pid_t target) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls between fork and the end of this process.
      ::close(fds[0]);
      if (::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) != 0) ::_exit(1);
      char c = 'x';
      (void)!::write(fds[1], &c, 1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    ::close(fds[1]);
    char c;
    attached_ = pid_ > 0 && ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
  }
  ~FrozenTracer() { release(); }
  FrozenTracer(const FrozenTracer&) = delete;
  FrozenTracer& operator=(const FrozenTracer&) = delete;

  bool attached() const { return attached_; }
  // Ends the tracer: the child goes on (or its end shows) from here.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool attached_ = false;
};

}  // namespace calvex::runtime::testing
