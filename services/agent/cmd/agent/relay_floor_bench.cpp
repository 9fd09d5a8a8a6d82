// The floor under scripts/bench/engine-stream's paced figures: the least a
// process that relays lone pieces costs on this machine. A writer sends a
// piece (its send time inside) every gap over loopback TCP to a relay
// process, which waits in poll, reads it and sends it on over loopback TCP
// to a reader, which notes the delay. Prints the relay's CPU per piece (user
// + system, the kernel's accounting of the finished process) and the median
// and p99 delay from write to read.
//
//   agent_relay_floor [pieces (2000)] [gap in microseconds (2000)]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPiece = 64;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Two connected loopback TCP sockets, Nagle off on both.
void tcpPair(int& a, int& b) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("listen");
  }
  a = ::socket(AF_INET, SOCK_STREAM, 0);
  if (a < 0 || ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  b = ::accept(l, nullptr, nullptr);
  if (b < 0) die("accept");
  ::close(l);
  int one = 1;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits, reads what came and sends it on, until the writer closes.
[[noreturn]] void relay(int in, int out) {
  char buf[4096];
  pollfd p{in, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) < 0) continue;
    ssize_t n = ::recv(in, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(out, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) ::_exit(1);
      off += w;
    }
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int pieces = argc > 1 ? std::atoi(argv[1]) : 2000;
  int gapUs = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (pieces <= 0 || gapUs < 0) {
    std::fprintf(stderr, "usage: agent_relay_floor [pieces] [gap us]\n");
    return 2;
  }
  int writer, relayIn, relayOut, reader;
  tcpPair(writer, relayIn);
  tcpPair(relayOut, reader);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(writer);
    ::close(reader);
    relay(relayIn, relayOut);
  }
  ::close(relayIn);
  ::close(relayOut);

  std::vector<double> delays;
  delays.reserve(static_cast<size_t>(pieces));
  std::thread readerThread([&] {
    char buf[kPiece];
    size_t have = 0;
    for (;;) {
      ssize_t n = ::recv(reader, buf + have, kPiece - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      if (have < kPiece) continue;
      int64_t sent;
      std::memcpy(&sent, buf, sizeof sent);
      delays.push_back(static_cast<double>(nowNs() - sent) / 1000.0);
      have = 0;
    }
  });
  char piece[kPiece] = {};
  for (int i = 0; i < pieces; ++i) {
    int64_t t = nowNs();
    std::memcpy(piece, &t, sizeof t);
    if (::send(writer, piece, kPiece, MSG_NOSIGNAL) != static_cast<ssize_t>(kPiece)) die("send");
    std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
  }
  ::close(writer);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) die("wait4");
  readerThread.join();
  double cpuUs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  std::sort(delays.begin(), delays.end());
  double median = delays.empty() ? 0 : delays[delays.size() / 2];
  double p99 = delays.empty() ? 0 : delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  std::printf("%d pieces  relay CPU %.1f us/piece  latency median %.1f us  p99 %.1f us\n", pieces,
              cpuUs / pieces, median, p99);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
