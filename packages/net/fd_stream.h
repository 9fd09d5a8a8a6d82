// FdStream: a ByteStream over a connected socket (TCP or a socketpair).
//
// The descriptor is non-blocking; a blocked read or write polls the socket
// together with a Wakeup that close() and the caller's Context signal, so
// cancellation and close wake it at once. A deadline of the stream's own
// (setDeadline) is the poll's time-out: unlike a Context's, it needs no
// timer thread, which matters to a short-lived process that makes one
// request (`agent ctl`).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "packages/core/clock.h"
#include "packages/core/wakeup.h"
#include "packages/net/byte_stream.h"

namespace calvex::net {

class FdStream final : public ByteStream {
 public:
  // Takes ownership of a connected socket.
  explicit FdStream(int fd);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<std::size_t> readSome(const Context& ctx, MutableBytes buf) override;
  Status writev(const Context& ctx, std::span<const Bytes> parts) override;
  void close() override;

  int fd() const { return fd_; }

  // Reads and writes from now on fail with kErrDeadlineExceeded once they
  // would wait past deadline, measured on clock (which must outlive the
  // stream); nullopt: none. The deadline is looked at whenever a wait
  // wakes, and the wait's poll times out when the time left by clock has
  // passed in real time. Set it while no read or write is under way.
  void setDeadline(std::optional<SteadyTime> deadline, const Clock& clock);

 private:
  friend Result<std::unique_ptr<FdStream>> dialTcp(const Context&, const std::string&, int);
  // Waits until fd_ has `events` ready, ctx ends or close() is called.
  // Without a Wakeup (none could be made) a wait still ends at its deadline
  // or when the socket is shut down.
  Status waitFor(const Context& ctx, short events, const std::optional<Wakeup>& wake);

  int fd_;
  std::optional<Wakeup> readWake_;
  std::optional<Wakeup> writeWake_;
  std::atomic<bool> closed_{false};
  bool lastReadShort_ = false;  // reader's own state
  std::optional<SteadyTime> deadline_;
  const Clock* clock_ = nullptr;  // the deadline's
};

// A connected pair of local sockets, for tests.
Result<std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>>> socketPair();

// Connects to host:port over TCP (Nagle off), bounded by ctx.
Result<std::unique_ptr<FdStream>> dialTcp(const Context& ctx, const std::string& host, int port);

}  // namespace calvex::net
