// BeastStream: a net::ByteStream in the shape Beast's synchronous HTTP read
// and write expect (SyncReadStream and SyncWriteStream).
//
// Each read or write runs under the Context given and, while one is set,
// a deadline on the clock: past it the call fails with timed_out. The end of
// the stream, and a stream closed from another thread, read as eof; an
// ended Context gives operation_aborted. Any other failure of the byte
// stream is kept (error()) and reported as io_error.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "packages/core/clock.h"
#include "packages/net/byte_stream.h"

namespace calvex::localapi {

class BeastStream {
 public:
  // The stream, the context and the clock must outlive this object.
  BeastStream(net::ByteStream& stream, const Context& ctx, const Clock& clock)
      : stream_(stream), ctx_(ctx), clock_(clock) {}
  ~BeastStream() { setDeadline(std::nullopt); }
  BeastStream(const BeastStream&) = delete;
  BeastStream& operator=(const BeastStream&) = delete;

  // Calls from now on end at d (none: only with the context).
  void setDeadline(std::optional<SteadyTime> d) {
    if (limited_) limited_->cancel();
    limited_.reset();
    if (d) limited_.emplace(withDeadline(ctx_, *d, clock_));
  }
  // The byte stream's own failure behind the last io_error.
  const std::optional<Error>& error() const { return error_; }

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    auto b = firstBuffer<boost::asio::mutable_buffer>(bufs);
    if (b.size() == 0) return 0;
    Result<size_t> n = stream_.readSome(callCtx(), net::MutableBytes(static_cast<uint8_t*>(b.data()), b.size()));
    if (n) return *n;
    ec = translate(n.error());
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes the first non-empty buffer whole.
  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    auto b = firstBuffer<boost::asio::const_buffer>(bufs);
    if (b.size() == 0) return 0;
    calvex::Status st = stream_.writeAll(callCtx(), net::Bytes(static_cast<const uint8_t*>(b.data()), b.size()));
    if (st) return b.size();
    ec = translate(st.error());
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  const Context& callCtx() const { return limited_ ? limited_->ctx : ctx_; }

  boost::system::error_code translate(const Error& e) {
    namespace ae = boost::asio::error;
    if (is(e, kErrDeadlineExceeded)) return ae::timed_out;
    if (is(e, kErrEOF) || is(e, kErrClosed)) return ae::eof;
    if (is(e, kErrCanceled)) return ae::operation_aborted;
    error_ = e;
    return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }

  template <class B, class Buffers>
  static B firstBuffer(const Buffers& bufs) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }

  net::ByteStream& stream_;
  const Context& ctx_;
  const Clock& clock_;
  std::optional<Cancelable> limited_;  // the context under the deadline
  std::optional<Error> error_;
};

}  // namespace calvex::localapi
