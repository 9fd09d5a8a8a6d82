/*
 * Runs socket input and output on a non-blocking descriptor: readSome and writev try the system
 * call first and, on EAGAIN, call waitFor, which polls the socket together with a Wakeup for that
 * direction. close() sets closed_, shuts the socket down and signals both Wakeups, so a waiting
 * reader and writer each see closed_ on their next loop turn. The stream's own deadline and the
 * context's are turned into the poll time-out, and the deadline is checked again whenever poll
 * returns. dialTcp builds an FdStream before connecting and reuses waitFor to wait out a
 * non-blocking connect.
 */
#include "packages/net/fd_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace calvex::net {

namespace {

// The flags are read first so that adding O_NONBLOCK keeps the others; a failed F_GETFL leaves the
// descriptor as it is.
void setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Gives nullopt when Wakeup::open fails; waitFor then passes -1, which poll ignores, so only the
// socket is watched.
std::optional<Wakeup> openWakeup() {
  auto w = Wakeup::open();
  if (!w) return std::nullopt;
  return std::move(*w);
}

// Milliseconds to the nearer of the context's deadline and the stream's
// (given as the time left), for poll: -1 when there is neither.
int pollTimeoutMs(const Context& ctx, std::optional<Duration> streamLeft) {
  auto rem = ctx.remaining();
  if (streamLeft && (!rem || *streamLeft < *rem)) rem = streamLeft;
  if (!rem) return -1;
  // Rounds up so a wait never ends before its deadline: 1.2 ms left gives 2; a deadline already
  // passed gives 0, and the clamp keeps huge values within int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

FdStream::FdStream(int fd)
    : fd_(fd), readWake_(openWakeup()), writeWake_(openWakeup()) {
  setNonBlocking(fd_);
}

FdStream::~FdStream() { ::close(fd_); }

void FdStream::close() {
  // exchange makes close() idempotent: only the first call shuts the socket down and signals.
  if (closed_.exchange(true)) return;
  // shutdown, not close: another thread may still be polling the descriptor,
  // and closing it could hand its number to an unrelated file.
  ::shutdown(fd_, SHUT_RDWR);
  if (readWake_) readWake_->signal();
  if (writeWake_) writeWake_->signal();
}

Status FdStream::waitFor(const Context& ctx, short events, const std::optional<Wakeup>& wake) {
  const int wakeFd = wake ? wake->fd() : -1;
  std::unique_ptr<Context::Registration> reg;
  // Cancelling ctx signals the same Wakeup the poll watches, so a cancelled wait wakes at once;
  // reg stays registered until waitFor returns.
  if (wake && ctx.stopToken().stop_possible()) reg = ctx.onCancel([&wake] { wake->signal(); });
  for (;;) {
    // These checks run before every poll, so a wake from close() or cancellation becomes its error
    // on the next turn.
    if (closed_.load()) return fail(Error(kErrClosed));
    if (ctx.done()) return fail(ctx.err());
    std::optional<Duration> left;
    if (deadline_) {
      left = *deadline_ - clock_->steadyNow();
      // With a FakeClock the time left does not shrink in real time: poll times out after it and
      // the loop reads the clock again.
      if (*left <= Duration::zero()) return fail(Error(kErrDeadlineExceeded));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, pollTimeoutMs(ctx, left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "poll"));
    }
    // A drained wakeup only restarts the loop; after close() it stays signalled and the next turn
    // returns kErrClosed.
    if (fds[1].revents) {
      if (!closed_.load()) wake->drain();
      continue;
    }
    // A time-out (r == 0) leaves both revents zero and loops, where the deadline check ends the
    // wait.
    if (fds[0].revents) return ok();
  }
}

void FdStream::setDeadline(std::optional<SteadyTime> deadline, const Clock& clock) {
  deadline_ = deadline;
  clock_ = &clock;
}

Result<std::size_t> FdStream::readSome(const Context& ctx, MutableBytes buf) {
  // After a short read the socket is most likely drained: wait first rather
  // than spend a system call on EAGAIN.
  if (lastReadShort_) CALVEX_TRY(waitFor(ctx, POLLIN, readWake_));
  for (;;) {
    if (closed_.load()) return fail(Error(kErrClosed));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      // A read that fills buf suggests more data is waiting, so the next call tries recv before
      // polling.
      lastReadShort_ = static_cast<std::size_t>(n) < buf.size();
      return static_cast<std::size_t>(n);
    }
    // recv returns 0 once the peer has shut down its side.
    if (n == 0) return fail(Error(kErrEOF));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // An error after close() is reported as kErrClosed rather than as the errno of the shut-down
      // socket.
      if (closed_.load()) return fail(Error(kErrClosed));
      return fail(errnoError(errno, "read"));
    }
    CALVEX_TRY(waitFor(ctx, POLLIN, readWake_));
  }
}

Status FdStream::writev(const Context& ctx, std::span<const Bytes> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (const auto& p : parts) {
    // Empty parts are dropped, so a call whose parts are all empty makes no system call.
    if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    if (closed_.load()) return fail(Error(kErrClosed));
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // sendmsg takes at most IOV_MAX entries; the rest go out in later rounds.
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_.load()) return fail(Error(kErrClosed));
        return fail(errnoError(errno, "write"));
      }
      CALVEX_TRY(waitFor(ctx, POLLOUT, writeWake_));
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    // Skips the parts sent in full and trims the partly sent one: lengths 3 and 5 with n = 4 leave
    // first = 1, its base advanced by 1 and its length 4.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return ok();
}

Result<std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>>> socketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return fail(errnoError(errno, "socketpair"));
  }
  return std::make_pair(std::make_unique<FdStream>(sv[0]), std::make_unique<FdStream>(sv[1]));
}

Result<std::unique_ptr<FdStream>> dialTcp(const Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6 addresses; they are tried in the order returned.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return fail(errorf("resolve {}: {}", host, gai_strerror(rc)));
  }
  // last keeps the latest failure and is returned if no address connects.
  Error last = errorf("dial {}:{}: no address", host, port);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errnoError(errno, "socket");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Wrapped before connect, so abandoning this address with continue closes the descriptor
    // through the destructor.
    auto s = std::make_unique<FdStream>(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = errnoError(errno, fmt::format("dial {}:{}", host, port));
        continue;
      }
      // A non-blocking connect is done when the socket turns writable; a wait that ends through
      // ctx stops the whole dial instead of trying further addresses.
      if (auto st = s->waitFor(ctx, POLLOUT, s->writeWake_); !st) {
        ::freeaddrinfo(res);
        return fail(st.error().wrap(fmt::format("dial {}:{}", host, port)));
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = errnoError(err, fmt::format("dial {}:{}", host, port));
        continue;
      }
    }
    ::freeaddrinfo(res);
    return s;
  }
  ::freeaddrinfo(res);
  return fail(last);
}

}  // namespace calvex::net
