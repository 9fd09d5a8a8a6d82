// The connection's TCP stream as its WebSocket (and TLS) layers see it.
//
// Asynchronous operations pass straight through to the Beast TCP stream.
// A synchronous read is made only by a reader reading on its own thread
// under the connection's I/O lock, and it must never wait there: it takes
// what the socket holds without blocking, and when the socket holds nothing
// it throws WouldBlock. Each layer above is then left between two steps, as
// after a read that returned no data (the TLS engine asked for input, the
// WebSocket frame parser has not consumed a partial header), so the same
// read can be made again once the socket is readable.
//
// Synchronous writes block as the TCP stream's do, except while writes are
// held (during such a read, whose replies to control frames must not wait
// for the peer either): then what the socket does not take at once is kept,
// in order, for the Asio thread to send (held()).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace calvex::websocket {

// Thrown by TcpLayer::read_some when the socket holds nothing yet.
struct WouldBlock {};

class TcpLayer {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using lowest_layer_type = next_layer_type::socket_type;
  using executor_type = next_layer_type::executor_type;

  template <class Ctx>
  explicit TcpLayer(Ctx& io) : next_(io) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    iovec iov[8];
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < std::size(iov); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n++] = {b.data(), b.size()};
    }
    ec = {};
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
      ssize_t got = ::recvmsg(next_.socket().native_handle(), &msg, MSG_DONTWAIT);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw WouldBlock{};
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (!hold_) return next_.write_some(buffers, ec);
    ec = {};
    std::size_t size = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (held_.empty() && size == 0 && b.size() > 0) {
        // Nothing kept yet: the socket may take the first piece at once.
        for (;;) {
          ssize_t n = ::send(next_.socket().native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
      }
      auto p = static_cast<const std::uint8_t*>(b.data());
      held_.insert(held_.end(), p, p + b.size());
      size += b.size();
    }
    return size;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Holds synchronous writes (see above) until released.
  void holdWrites(bool on) { hold_ = on; }
  // Bytes kept while writes were held, to go out before anything else.
  bool hasHeld() const { return !held_.empty(); }
  std::vector<std::uint8_t>& held() { return held_; }
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  next_layer_type next_;
  bool hold_ = false;
  std::vector<std::uint8_t> held_;
};

// The WebSocket closing handshake's end. Asynchronous (a close frame read by
// the Asio thread): as for any TCP stream, wait for the server to end the
// connection. Synchronous (a close frame found by a reader on its own
// thread): nothing to wait for; the close reply has gone out and the
// connection's owner closes the socket once the reader has seen the end.
inline void teardown(boost::beast::role_type, TcpLayer&, boost::system::error_code& ec) { ec = {}; }
inline void teardown(boost::beast::role_type, boost::asio::ssl::stream<TcpLayer>&, boost::system::error_code& ec) {
  ec = {};
}
template <class Handler>
void async_teardown(boost::beast::role_type role, TcpLayer& layer, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

}  // namespace calvex::websocket
