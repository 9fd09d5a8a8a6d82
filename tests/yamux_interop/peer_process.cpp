/*
 * Starts the yamux peer binary as "<binary> serve <args...>" with its stdout sent into a pipe,
 * then reads the first line from that pipe to learn where the peer listens. start must succeed
 * before host() and port() mean anything. The destructor kills and reaps the child whenever a pid
 * was recorded.
 */
#include "tests/yamux_interop/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace calvex::testing {

Result<std::unique_ptr<PeerProcess>> PeerProcess::start(const std::string& binary,
                                                        const std::vector<std::string>& args) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto fd 1 makes a copy without that
  // flag, so only stdout survives exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errnoError(errno, "pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv = {binary, "serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto p = std::unique_ptr<PeerProcess>(new PeerProcess());
  int rc = posix_spawn(&p->pid_, binary.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // -1 keeps the destructor from signalling a process that never started.
    p->pid_ = -1;
    return fail(errnoError(rc, "spawn " + binary));
  }
  std::string line;
  char c;
  for (;;) {
    pollfd pfd{out[0], POLLIN, 0};
    // Each byte may wait up to 20 s; a timeout, error or EOF ends the line early, and the prefix
    // check below then rejects it.
    if (::poll(&pfd, 1, 20000) <= 0) break;
    if (::read(out[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(out[0]);
  if (line.rfind("ADDR ", 0) != 0) return fail(errorf("yamuxpeer did not start: {:?}", line));
  auto hp = line.substr(5);
  auto colon = hp.rfind(':');
  p->host_ = hp.substr(0, colon);
  p->port_ = std::stoi(hp.substr(colon + 1));
  return p;
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

}  // namespace calvex::testing
