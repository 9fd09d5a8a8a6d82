// A blocking byte stream over a connected, non-blocking socket descriptor
// with an optional deadline, in the shape Beast's synchronous HTTP read and
// write expect. Each read or write waits with poll() for at most the time
// left on the clock; past the deadline it fails with timed_out. Shutting the
// socket down from another thread wakes a waiting read or write.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#include "packages/core/clock.h"

namespace calvex::localapi {

class FdStream {
 public:
  FdStream(int fd, const Clock& clock) : fd_(fd), clock_(clock) {}
  void setDeadline(std::optional<SteadyTime> d) { deadline_ = d; }

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    auto b = firstBuffer<boost::asio::mutable_buffer>(bufs);
    if (b.size() == 0) return 0;
    if (!wait(POLLIN, ec)) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN, ec)) continue;
      if (!ec) ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    auto b = firstBuffer<boost::asio::const_buffer>(bufs);
    if (b.size() == 0) return 0;
    if (!wait(POLLOUT, ec)) return 0;
    for (;;) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, ec)) continue;
      if (!ec) ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class B, class Buffers>
  static B firstBuffer(const Buffers& bufs) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }

  bool wait(short events, boost::system::error_code& ec) {
    for (;;) {
      int timeout = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - clock_.steadyNow());
        if (left.count() <= 0) {
          ec = boost::asio::error::timed_out;
          return false;
        }
        timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout);
      if (r > 0) return true;
      if (r == 0) continue;  // re-check the deadline
      if (errno == EINTR) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return false;
    }
  }

  int fd_;
  const Clock& clock_;
  std::optional<SteadyTime> deadline_;
};

}  // namespace calvex::localapi
